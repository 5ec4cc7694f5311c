/*
 * Provides incremental SHA-512 hashing over an OpenSSL EVP digest context, and padded base64
 * encoding through EVP_EncodeBlock. A hasher is created, fed with update any number of times, then
 * finished once. Every OpenSSL failure prints a message to stderr and aborts instead of returning
 * an error.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include <cstdlib>
#include <cstdio>

namespace corlumo::crypto {

struct Sha512::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

static void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

Sha512::Sha512() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Initialising here lets update feed data straight away.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha512(), nullptr) != 1) crypto_failure("SHA-512 init");
}

Sha512::~Sha512() { EVP_MD_CTX_free(impl_->ctx); }

void Sha512::update(const void* data, std::size_t size) {
  // A zero-length update skips the OpenSSL call.
  if (size && EVP_DigestUpdate(impl_->ctx, data, size) != 1) crypto_failure("SHA-512 update");
}

std::array<std::uint8_t, 64> Sha512::finish() {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  // The length must be exactly 64 to fill the fixed array.
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) crypto_failure("SHA-512 final");
  return out;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  // Four characters per started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string out(4 * ((size + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; feed it in slices that stay well
  // below that and are multiples of 3 so that no padding lands mid-text.
  constexpr std::size_t kSlice = 3u << 20;
  std::size_t written = 0;
  for (std::size_t off = 0; off < size; off += kSlice) {
    std::size_t n = std::min(kSlice, size - off);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data + off, static_cast<int>(n));
    written += static_cast<std::size_t>(w);
  }
  out.resize(written);
  return out;
}

}  // namespace corlumo::crypto

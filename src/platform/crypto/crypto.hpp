// SHA-512 and base64 (standard alphabet, padded).
//
//   crypto::Sha512 digest;
//   digest.update(data, size);      // as often as needed
//   std::array<std::uint8_t, 64> d = digest.finish();
//   std::string text = crypto::base64(d.data(), d.size());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corlumo::crypto {

class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 64> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string base64(const std::uint8_t* data, std::size_t size);

}  // namespace corlumo::crypto

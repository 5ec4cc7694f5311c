/*
 * Computes a keyed 128-bit SipHash with the caller's round counts, and splits one SipHash-1-3
 * result into the three 32-bit values of a perfect-hash table.
 */
#include "shell/siphash.hpp"

#include <cstring>

namespace corlumo::shell {
namespace {

// Called only with 13 to 32, so the shift by 64 - b stays within 64 bits.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void rounds(int n) { for (int i = 0; i < n; ++i) round(); }
};

// Little-endian load of n ≤ 8 bytes; n = 0 gives 0.
inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds,
                   int d_rounds) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
          k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  // For n = 11, full = 8: one whole word, then a last word holding 11 << 56 and the 3 tail bytes.
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.rounds(c_rounds);
    s.v0 ^= m;
  }
  std::uint64_t b = (static_cast<std::uint64_t>(n) & 0xff) << 56;
  b |= load_le(p + full, n - full);
  s.v3 ^= b;
  s.rounds(c_rounds);
  s.v0 ^= b;
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  Hash128 h;
  // lo comes from the first finalisation; hi comes from a second one after v1 is changed again.
  h.lo = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  h.hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return h;
}

PerfectHashes perfect_hashes(std::uint64_t hash_key, std::string_view key) {
  // Key words are (0, hash_key). g and f1 are the high and low halves of lo, and f2 is the low
  // half of hi.
  Hash128 h = siphash128(0, hash_key, key, 1, 3);
  return PerfectHashes{static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo),
                       static_cast<std::uint32_t>(h.hi)};
}

}  // namespace corlumo::shell

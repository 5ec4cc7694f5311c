// SipHash with 128-bit output, with the round counts as parameters
// (SipHash-1-3 for the asset table, SipHash-2-4 for the published vectors).
#pragma once

#include <cstdint>
#include <string_view>

namespace corlumo::shell {

struct Hash128 {
  std::uint64_t lo = 0;  // first output word
  std::uint64_t hi = 0;  // second output word
};

Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data,
                   int c_rounds = 1, int d_rounds = 3);

// The three values that place a key in a perfect-hash table.
struct PerfectHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

PerfectHashes perfect_hashes(std::uint64_t hash_key, std::string_view key);

inline std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1,
                              std::uint32_t d2) {
  return d2 + f1 * d1 + f2;  // modulo 2^32
}

}  // namespace corlumo::shell

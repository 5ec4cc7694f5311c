// Prints the size of the embedded page, compressed and plain, and what a
// lookup and a served request cost. Run by hand: bench/assets.sh
#include <chrono>
#include <cstdio>
#include <string>

#include "shell/assets.hpp"
#include "shell/manifest.hpp"

int main() {
  using clock = std::chrono::steady_clock;
  const corlumo::shell::ApplicationManifest m = corlumo::build_context();
  const auto& table = m.assets;
  std::size_t compressed = 0, plain = 0;
  std::printf("%-48s %10s %10s %12s\n", "asset", "stored", "plain", "serve (us)");
  for (const auto& e : table.all()) {
    const int rounds = 20;
    auto start = clock::now();
    std::size_t size = 0;
    // Each asset is served 20 times, and size keeps the byte count of the last result, or 0 when
    // serve_asset returns nothing.
    for (int i = 0; i < rounds; ++i) {
      auto served = corlumo::shell::serve_asset(table, e.key);
      size = served ? served->bytes.size() : 0;
    }
    // The time for all rounds, divided by 20, gives the average microseconds per serve.
    double us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / rounds;
    compressed += e.brotli.size();
    plain += size;
    std::printf("%-48.*s %10zu %10zu %12.1f\n", static_cast<int>(e.key.size()), e.key.data(), e.brotli.size(),
                size, us);
  }
  // The ratio is stored bytes over plain bytes, so 300 stored for 1000 plain prints 0.300; zero
  // plain bytes print 0.0 instead of dividing.
  std::printf("total: %zu stored, %zu plain, ratio %.3f\n", compressed, plain,
              plain ? static_cast<double>(compressed) / static_cast<double>(plain) : 0.0);

  const int lookups = 1000000;
  std::size_t found = 0;
  auto start = clock::now();
  for (int i = 0; i < lookups; ++i) {
    // Keys are taken round-robin in table order: with 4 entries, lookup 5 uses entry 1.
    const auto& e = table.all()[static_cast<std::size_t>(i) % table.all().size()];
    // found counts the lookups that return an entry.
    found += table.get(e.key) != nullptr;
  }
  double ns = std::chrono::duration<double, std::nano>(clock::now() - start).count() / lookups;
  std::printf("lookup: %.1f ns per key (%zu found)\n", ns, found);
  return 0;
}

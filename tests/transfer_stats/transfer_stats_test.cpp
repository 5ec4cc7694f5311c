#include "transfer_stats/transfer_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace corlumo::transfer_stats;
using namespace std::chrono_literals;

namespace {

// A clock that the test moves by hand.
struct ManualClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
  ClockFn fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

// Feeds chunks of `bytes` spaced `gap` apart and returns the speed after each.
std::vector<std::uint64_t> speeds(TransferMeter& m, const ManualClock& clock, int chunks,
                                  std::uint64_t bytes, Clock::duration gap) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < chunks; ++i) {
    clock.advance(gap);
    record_chunk(m, bytes);
    out.push_back(m.transfer_speed);
  }
  return out;
}

}  // namespace

TEST(TransferMeter, WorkedExample) {
  ManualClock clock;
  auto m = TransferMeter::start(clock.fn());
  auto s = speeds(m, clock, 10, 16384, 100ms);
  const std::vector<std::uint64_t> want = {0, 0, 0, 0, 166912, 166912, 166912, 166912, 166912, 166912};
  EXPECT_EQ(s, want);
  EXPECT_EQ(m.total_transferred, 10u * 16384);
  // Chunk 10 closed the second window: it restarts empty.
  EXPECT_EQ(m.accumulated_ms, 0u);
  EXPECT_EQ(m.accumulated_bytes, 0u);
}

// Fast links: chunks far under a millisecond apart still close a window once
// 500 ms of real time have passed since it opened, and the speed is that of
// the link, neither 0 nor overstated by the lost fractions.
TEST(TransferMeter, WindowsCloseAtGapsFromMicrosecondsToMilliseconds) {
  constexpr std::uint64_t kBytes = 16384;
  const std::chrono::microseconds gaps[] = {30us, 100us, 250us, 999us, 1000us, 1500us, 1900us, 5000us};
  for (auto gap : gaps) {
    ManualClock clock;
    auto m = TransferMeter::start(clock.fn());
    const auto g = static_cast<std::uint64_t>(gap.count());
    // The first chunk at which 500 ms have passed since the start.
    const std::uint64_t k = (500'000 + g - 1) / g;
    auto s = speeds(m, clock, static_cast<int>(2 * k), kBytes, gap);
    const std::uint64_t window_ms = k * g / 1000;  // whole milliseconds since the window opened
    const std::uint64_t want = (k * kBytes / window_ms) * 1024;
    for (std::uint64_t i = 0; i + 1 < k; ++i) ASSERT_EQ(s[i], 0u) << gap.count() << " us, chunk " << i + 1;
    EXPECT_EQ(s[k - 1], want) << gap.count() << " us";
    // The second window opened at chunk k and closes k chunks later.
    EXPECT_EQ(s[2 * k - 1], want) << gap.count() << " us";
    // Within 1 % of the link's real rate (bytes per ms * 1024).
    const double real = static_cast<double>(kBytes) * 1000.0 / static_cast<double>(g) * 1024.0;
    EXPECT_NEAR(static_cast<double>(want), real, real / 100) << gap.count() << " us";
  }
}

TEST(TransferMeter, FewerThan500BytesInAWindowGiveZero) {
  ManualClock clock;
  auto m = TransferMeter::start(clock.fn());
  auto s = speeds(m, clock, 5, 99, 100ms);  // 495 bytes over 500 ms
  EXPECT_EQ(s.back(), 0u);
  EXPECT_EQ(m.accumulated_ms, 0u);  // the window did close
}

TEST(TransferMeter, APauseCountsInFullInItsWindow) {
  ManualClock clock;
  auto m = TransferMeter::start(clock.fn());
  speeds(m, clock, 2, 100000, 100ms);  // 200 ms, 200,000 bytes
  EXPECT_EQ(m.transfer_speed, 0u);
  clock.advance(10s);
  record_chunk(m, 100000);  // closes at 10,200 ms with 300,000 bytes
  EXPECT_EQ(m.transfer_speed, (300000u / 10200) * 1024);
}

TEST(TransferMeter, ClockGoingBackAddsNothing) {
  ManualClock clock;
  auto m = TransferMeter::start(clock.fn());
  clock.advance(-5s);
  record_chunk(m, 10);
  EXPECT_EQ(m.accumulated_ms, 0u);
  EXPECT_EQ(m.total_transferred, 10u);
}

TEST(TransferMeter, StartsEmptyOnTheRealClock) {
  auto m = TransferMeter::start();
  EXPECT_EQ(m.granularity_ms, 500u);
  EXPECT_EQ(m.transfer_speed, 0u);
  record_chunk(m, 7);
  EXPECT_EQ(m.total_transferred, 7u);
}

TEST(DownloadProgress, SerializesCompactlyInKeyOrder) {
  EXPECT_EQ(serialize_progress({16384, 81920, 1048576, 166912}),
            R"({"progress":16384,"progressTotal":81920,"total":1048576,"transferSpeed":166912})");
  EXPECT_EQ(serialize_progress({0, 0, 0, 0}),
            R"({"progress":0,"progressTotal":0,"total":0,"transferSpeed":0})");
  EXPECT_EQ(serialize_progress({UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}),
            R"({"progress":18446744073709551615,"progressTotal":18446744073709551615,)"
            R"("total":18446744073709551615,"transferSpeed":18446744073709551615})");
}

// Transfer statistics of one download and the progress message sent after
// every received chunk.
//
// The meter counts the bytes received and derives a speed over measuring
// windows of about 500 ms. A window is measured from the instant it opened
// (the start, or the chunk that closed the previous window), so fractions of
// a millisecond between chunks are never lost: at each chunk the window holds
// the whole milliseconds since it opened, and it closes at the first chunk at
// which they reach 500. The speed is then (bytes in the window / its
// milliseconds, integer division) * 1024, and it is repeated unchanged until
// the next window closes (0 before the first).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corlumo::transfer_stats {

using Clock = std::chrono::steady_clock;
__extension__ using Millis128 = unsigned __int128;
// The clock a meter reads; replaceable so tests can replay exact timings.
using ClockFn = std::function<Clock::time_point()>;

struct TransferMeter {
  Clock::time_point window_start;      // the instant the current window opened
  Millis128 accumulated_ms = 0;          // whole milliseconds since then, at the last chunk
  std::uint64_t accumulated_bytes = 0;   // bytes in the current window
  std::uint64_t transfer_speed = 0;      // bytes per millisecond * 1024, of the last closed window
  std::uint64_t total_transferred = 0;   // bytes since the start
  std::uint32_t granularity_ms = 500;    // the window length; never changes
  ClockFn clock;                         // empty: the steady clock

  // A meter started now.
  static TransferMeter start(ClockFn clock = {});
};

// Updates the meter for one chunk of `n` bytes. Cannot fail.
void record_chunk(TransferMeter& meter, std::uint64_t n);

// The message sent on the download's progress channel after each chunk.
struct DownloadProgress {
  std::uint64_t progress = 0;        // bytes in this chunk
  std::uint64_t progress_total = 0;  // bytes received so far
  std::uint64_t total = 0;           // the announced Content-Length, 0 when none
  std::uint64_t transfer_speed = 0;  // the meter's speed after this chunk
};

// The compact JSON text of a message:
// {"progress":N,"progressTotal":N,"total":N,"transferSpeed":N}.
// nullopt when the text cannot be produced (the caller drops the message).
std::optional<std::string> serialize_progress(const DownloadProgress& p);

}  // namespace corlumo::transfer_stats

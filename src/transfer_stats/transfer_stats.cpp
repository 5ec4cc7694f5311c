/*
 * Measures a download's speed in windows of whole milliseconds and writes its progress messages as
 * JSON. `TransferMeter::start` fixes the clock and opens the first window, then `record_chunk`
 * runs once per chunk and `serialize_progress` formats each message.
 */
#include "transfer_stats/transfer_stats.hpp"

#include <charconv>

namespace corlumo::transfer_stats {

namespace {

// An empty clock function falls back to the steady clock.
Clock::time_point now_of(const TransferMeter& m) { return m.clock ? m.clock() : Clock::now(); }

void append_number(std::string& out, std::uint64_t v) {
  // A 64-bit value has at most 20 digits, so 24 chars always fit and `to_chars` cannot fail.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

TransferMeter TransferMeter::start(ClockFn clock) {
  TransferMeter m;
  m.clock = std::move(clock);
  m.window_start = now_of(m);
  return m;
}

void record_chunk(TransferMeter& m, std::uint64_t n) {
  const Clock::time_point now = now_of(m);
  Millis128 elapsed_ms = 0;
  // If the clock has not moved past the window start, elapsed stays 0 and the window cannot close.
  if (now > m.window_start) {
    auto d = now - m.window_start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    // For example, 1.2345 s gives 1000 + 234 = 1234 ms, dropping the sub-millisecond rest.
    elapsed_ms = static_cast<Millis128>(secs.count()) * 1000u +
                 static_cast<Millis128>(nanos.count() / 1'000'000);
  }
  m.accumulated_bytes += n;
  m.total_transferred += n;
  m.accumulated_ms = elapsed_ms;
  if (m.accumulated_ms >= m.granularity_ms) {
    // For example, 1000 bytes in 600 ms gives 1000 / 600 = 1, so the speed is 1024.
    Millis128 speed = (m.accumulated_bytes / m.accumulated_ms) * 1024u;
    m.transfer_speed = static_cast<std::uint64_t>(speed);  // the low 64 bits
    m.accumulated_ms = 0;
    m.accumulated_bytes = 0;
    m.window_start = now;  // the next window opens at this chunk
  }
}

std::optional<std::string> serialize_progress(const DownloadProgress& p) {
  std::string out;
  out.reserve(96);
  out += "{\"progress\":";
  append_number(out, p.progress);
  out += ",\"progressTotal\":";
  append_number(out, p.progress_total);
  out += ",\"total\":";
  append_number(out, p.total);
  out += ",\"transferSpeed\":";
  append_number(out, p.transfer_speed);
  out += '}';
  return out;
}

}  // namespace corlumo::transfer_stats

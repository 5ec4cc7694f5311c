// The crash report: what the crash hook sends to the feedback server for
// every panic, and the hook itself.
//
// The report is one JSON object of eight text members, written in the sorted
// order of their keys:
//   "attachment" "[]"
//   "content"    heading, "payload <text> ", "location <file:line:column>"
//   "event"      "installer"
//   "file"       "[<unix seconds>] SYSTEM INFO \n\n<system report JSON>"
//   "os"         "mac"
//   "product"    "Corlumo"
//   "userID"     the machine identifier, or "0000-0000-0000-0000"
//   "version"    "2.8.5"
// and is posted as "application/json" to
//   https://<feedback host>/feedback/software
// with 3 seconds for the whole request. The answer is not read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/panic.hpp"

namespace corlumo::startup {

inline constexpr std::string_view kUnknownMachine = "0000-0000-0000-0000";
inline constexpr std::string_view kCrashHeading = "error while running the corlumo shell application";
inline constexpr std::chrono::seconds kCrashReportTimeout{3};

// The payload text: the constant text of the panic, else "unknown panic".
std::string crash_payload_text(const PanicInfo& info);

// "<file>:<line>:<column>", or "unknown location".
std::string crash_location_text(const PanicInfo& info);

// Whole seconds since 1970-01-01 UTC; 0 for a clock that stands before it.
std::int64_t crash_timestamp(std::chrono::system_clock::time_point now);

// The system report as the crash report writes it: the keys of every object
// in sorted byte order, and every non-integer number (the report holds only
// single-precision ones) widened from single to double precision, so that a
// single-precision 0.1 reads 0.10000000149011612. Non-finite numbers are null.
nlohmann::json crash_system_json(const nlohmann::ordered_json& report);

// `system_report` is written compactly with the keys of every object sorted;
// non-finite numbers become null. The result's members are in sorted order.
nlohmann::json build_crash_report(const PanicInfo& info, const nlohmann::json& system_report,
                                  std::string_view user_id, std::int64_t timestamp);

// The report as the compact UTF-8 text that is posted (invalid UTF-8 in any
// text is replaced, never fatal).
std::string crash_report_text(const nlohmann::json& report);

// "https://<feedback host>/feedback/software".
std::string feedback_url();

// The crash hook: prints "panic hook " and the panic's description, gathers
// the report and posts it, waiting at most 3 seconds for the request. The
// process aborts when it returns.
void report_panic(const PanicInfo& info);

// Makes `report_panic` the hook of every panic and of std::terminate.
void install_crash_hook();

#ifdef CORLUMO_CRASH_REPORT_TEST_HOOKS
// Only in test builds of this file: posts to `url` instead of the feedback
// server.
namespace testing {
void set_feedback_url(std::string url);
}  // namespace testing
#endif

}  // namespace corlumo::startup

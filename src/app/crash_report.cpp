/*
 * Builds the crash report and posts it when a panic reaches the installed hook. install_crash_hook
 * routes both panics and std::terminate to report_panic. That function stamps the time, converts
 * the system report into a key-sorted JSON value and picks the machine identifier. It then
 * assembles the fixed members with build_crash_report, writes them with compact and posts the text
 * once with a bounded wait. Only builds that define the test hooks can replace the feedback
 * address, through an override that feedback_url reads first.
 */
#include "app/crash_report.hpp"

#include <cmath>

#include "commands/commands.hpp"
#include "commands/system_report.hpp"
#include "app/diagnostics.hpp"
#include "platform/http/http.hpp"

namespace corlumo::startup {

using nlohmann::json;

std::string crash_payload_text(const PanicInfo& info) {
  // Only a Constant payload's text is reported; Composed and Opaque panics both give "unknown
  // panic".
  return info.payload == PanicInfo::Payload::Constant ? info.text : "unknown panic";
}

std::string crash_location_text(const PanicInfo& info) {
  if (!info.location) return "unknown location";
  return info.location->file + ":" + std::to_string(info.location->line) + ":" +
         std::to_string(info.location->column);
}

std::int64_t crash_timestamp(std::chrono::system_clock::time_point now) {
  // duration_cast truncates to whole seconds, and a time before the epoch gives a negative count,
  // which is clamped to 0.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Copying into nlohmann::json, whose objects are kept in key order, is what sorts the keys;
// ordered_json keeps insertion order.
json crash_system_json(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = crash_system_json(it.value());
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      json out = json::array();
      for (const auto& item : value) out.push_back(crash_system_json(item));
      return out;
    }
    case nlohmann::ordered_json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return nullptr;
      // Rounding through float and back turns a stored 1.3 into 1.2999999523162842 in the text;
      // non-finite values became null above.
      return static_cast<double>(static_cast<float>(d));
    }
    // Null and discarded values end up here as null.
    default:
      return nullptr;
  }
}

namespace {

#ifdef CORLUMO_CRASH_REPORT_TEST_HOOKS
std::string g_url_override;
#endif

// Waits for the answer, a failure or the time-out, whichever comes first;
// the outcome does not matter.
void post_crash_report(const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.url = feedback_url();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  // The time-out bounds the whole request; the fetch result is dropped, so a failure or a late
  // answer only ends the wait.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCrashReportTimeout);
  (void)http::Client().fetch(request);
}

std::string compact(const json& value) {
  // Writes no indentation and does not escape non-ASCII characters; invalid UTF-8 is replaced with
  // U+FFFD instead of throwing, since an exception leaving the hook aborts before the post.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

json build_crash_report(const PanicInfo& info, const json& system_report, std::string_view user_id,
                        std::int64_t timestamp) {
  json report = json::object();
  report["attachment"] = "[]";
  report["content"] = std::string(kCrashHeading) + "\npayload " + crash_payload_text(info) +
                      " \nlocation " + crash_location_text(info);
  report["event"] = "installer";
  // For timestamp 42 and an empty report this reads "[42] SYSTEM INFO \n\n{}".
  report["file"] = "[" + std::to_string(timestamp) + "] SYSTEM INFO \n\n" + compact(system_report);
  report["os"] = "mac";
  report["product"] = "Corlumo";
  report["userID"] = std::string(user_id);
  report["version"] = "2.8.5";
  return report;
}

std::string crash_report_text(const json& report) { return compact(report); }

std::string feedback_url() {
#ifdef CORLUMO_CRASH_REPORT_TEST_HOOKS
  if (!g_url_override.empty()) return g_url_override;
#endif
  return "https://" CORLUMO_FEEDBACK_HOST "/feedback/software";
}

#ifdef CORLUMO_CRASH_REPORT_TEST_HOOKS
namespace testing {
void set_feedback_url(std::string url) { g_url_override = std::move(url); }
}  // namespace testing
#endif

void report_panic(const PanicInfo& info) {
  say("panic hook " + panic_description(info));

  // The time is read first, before the system report is gathered.
  const std::int64_t timestamp = crash_timestamp(std::chrono::system_clock::now());
  // A report that cannot be written as JSON (a mount point that is not
  // UTF-8) must not end the hook before the report is sent.
  Result<OrderedJson> report_json = to_json(collect_system_report());
  // A report that fails to convert is sent as null rather than ending the hook.
  json system = report_json.ok() ? crash_system_json(report_json.value()) : json(nullptr);
  Result<std::string> uid = machine_uid();
  // Without a machine identifier, the placeholder of kUnknownMachine is sent as userID.
  const std::string user_id = uid.ok() ? uid.value() : std::string(kUnknownMachine);

  const std::string body = crash_report_text(build_crash_report(info, system, user_id, timestamp));
  post_crash_report(body);
}

void install_crash_hook() {
  // Both routes end in report_panic: the terminate handler turns an escaped exception into a panic
  // that this hook then receives.
  set_panic_hook(report_panic);
  install_terminate_handler();
}

}  // namespace corlumo::startup

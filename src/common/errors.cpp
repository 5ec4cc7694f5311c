/*
 * Builds every error text the page matches on, each from a fixed template around the given
 * command, key, URL, status or message.
 */
#include "common/errors.hpp"

#include <cstring>

namespace corlumo::errors {

std::string os_error(int errnum) {
  // The description as the system states it, untranslated: the shell sets
  // the user's locale, and strerror would then answer in the user's language.
  const char* text = strerrordesc_np(errnum);
  // errnum 13 gives "Permission denied (os error 13)"; a number with no description gives e.g.
  // "Unknown error 9999 (os error 9999)".
  std::string description = text ? text : "Unknown error " + std::to_string(errnum);
  return description + " (os error " + std::to_string(errnum) + ")";
}

std::string request_error(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

std::string status_error(long status, std::string_view body) {
  return "request failed with status code " + std::to_string(status) + ": " + std::string(body);
}

static std::string prefix(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

std::string missing_key(std::string_view command, std::string_view key) {
  // For command foo and key bar this gives "invalid args `bar` for command `foo`: command foo
  // missing required key bar".
  return prefix(command, key) + "command " + std::string(command) + " missing required key " +
         std::string(key);
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view message) {
  return prefix(command, key) + std::string(message);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return prefix(command, key) + "command " + std::string(command) + " expected a value for key " +
         std::string(key) + " but the IPC call used a bytes payload";
}

std::string json_error(std::string_view message) { return "JSON error: " + std::string(message); }

}  // namespace corlumo::errors

// The fixed forms of the error texts that the page relies on. Each kind is
// built here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corlumo::errors {

// "<the system's description of errnum> (os error <errnum>)".
std::string os_error(int errnum);

// A request that failed before any response arrived.
std::string request_error(std::string_view url);

// An HTTP status outside 200..299.
std::string status_error(long status, std::string_view body);

// Argument decoding errors of the command handler.
std::string missing_key(std::string_view command, std::string_view key);
std::string wrong_type(std::string_view command, std::string_view key, std::string_view message);
std::string bytes_payload(std::string_view command, std::string_view key);

// A value that could not be written as JSON.
std::string json_error(std::string_view message);

}  // namespace corlumo::errors

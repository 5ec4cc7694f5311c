// The certificates that the HTTP client trusts.
#pragma once

#include <string>
#include <string_view>

namespace corlumo::http {

// The public root certificates compiled into the program (PEM text), taken
// from the build machine's CA bundle.
std::string_view builtin_root_certificates();

// What every request trusts (PEM text): the program's built-in roots. A test
// build links a variant of this function that adds the certificates a test
// trusts (platform/http/testing.hpp); the shipped program has none of that.
std::string trusted_certificates();

}  // namespace corlumo::http

// What the tests of this program may change in the HTTP client. Only test
// builds link these definitions; the shipped program has none of them.
#pragma once

#include <string>

namespace corlumo::http::testing {

// Adds PEM certificates that every later request trusts besides the
// compiled-in roots.
void trust_extra_ca(const std::string& pem);

}  // namespace corlumo::http::testing

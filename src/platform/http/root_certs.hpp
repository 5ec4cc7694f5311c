// The public root certificates compiled into the program (PEM text), taken
// from the build machine's CA bundle.
#pragma once

#include <string_view>

namespace corlumo::http {
std::string_view builtin_root_certificates();
}

// What every request trusts. Built twice: as the shipped program has it, and,
// with CORLUMO_TEST_SEAMS, for the tests, which may trust the certificate
// authorities they make.
#include "platform/http/root_certs.hpp"

#ifdef CORLUMO_TEST_SEAMS
#include <mutex>

#include "platform/http/testing.hpp"
#endif

namespace corlumo::http {

#ifndef CORLUMO_TEST_SEAMS

std::string trusted_certificates() { return std::string(builtin_root_certificates()); }

#else

namespace {
std::mutex g_mutex;
std::string g_extra;
}  // namespace

std::string trusted_certificates() {
  std::string pem(builtin_root_certificates());
  std::lock_guard lock(g_mutex);
  if (!g_extra.empty()) pem += "\n" + g_extra;
  return pem;
}

void testing::trust_extra_ca(const std::string& pem) {
  std::lock_guard lock(g_mutex);
  g_extra += pem;
  g_extra += "\n";
}

#endif

}  // namespace corlumo::http

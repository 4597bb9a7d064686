// scripts/test checks the test programs for leaks by preloading LeakSanitizer's runtime into
// them. The programs a test starts (ip, sh, nginx, vtpd, the service) must not inherit it:
// system tools have leaks of their own to report and print the runtime's warnings into output
// that tests compare. So a test program that finds the runtime preloaded drops it from the
// environment before any test runs.
#include <cstdlib>
#include <cstring>

namespace {

[[maybe_unused]] const bool leakCheckNotInherited = [] {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "liblsan") != nullptr) ::unsetenv("LD_PRELOAD");
  return true;
}();

}  // namespace

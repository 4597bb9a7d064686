/*
 * Runs the certificate generator at most once per process and hands out the folder it was given.
 */
#include "tests/support/test_certs.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace veltrune::testing {

Expected<TestCerts> TestCerts::get() {
  static std::once_flag once;
  // Outlives the call, so a failed run is not repeated: each later get() returns the same error.
  static Result made;
  std::call_once(once, [] {
    const char* argv[] = {VELTRUNE_MAKE_TEST_CERTS, VELTRUNE_TEST_CERTS_DIR, nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
    if (err != 0) {
      made = fail(std::string("make-test-certs: ") + std::strerror(err));
      return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // This is the raw wait status, so exit code 1 shows as 256.
      made = fail("make-test-certs failed (status " + std::to_string(status) + ")");
    }
  });
  if (!made) return std::unexpected(made.error());
  return TestCerts(VELTRUNE_TEST_CERTS_DIR);
}

// Changes the environment of the whole process, which programs started later through environ
// inherit.
void TestCerts::trustTestCA() const { ::setenv("SSL_CERT_FILE", caFile().c_str(), 1); }

}  // namespace veltrune::testing

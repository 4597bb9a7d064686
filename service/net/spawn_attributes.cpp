/*
 * Fills one posix_spawn attribute object in the constructor, records in ok_ whether every step
 * succeeded, and releases the object in the destructor.
 */
#include "service/net/spawn_attributes.h"

#include <signal.h>

namespace veltrune {

SpawnAttributes::SpawnAttributes(SpawnGroup group) {
  ok_ = ::posix_spawnattr_init(&attr_) == 0;
  if (!ok_) return;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot be given a disposition, so they are left out.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= group == SpawnGroup::NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // Process group 0 makes the child's own pid its group id.
  ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
        ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
        (group != SpawnGroup::OwnGroup || ::posix_spawnattr_setpgroup(&attr_, 0) == 0) &&
        ::posix_spawnattr_setflags(&attr_, flags) == 0;
}

SpawnAttributes::~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }

}  // namespace veltrune

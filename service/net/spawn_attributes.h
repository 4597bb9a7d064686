// Start attributes for the programs the service runs (tools, the installer): the default
// signal mask and dispositions, since the service blocks or ignores signals (SIGTERM, SIGPIPE)
// that a child would otherwise inherit and the very signals that stop it would then be lost;
// and either a process group of the child's own, so a time limit can kill it with whatever it
// started, or a new session, so it outlives the service. On Apple platforms the child also
// gets no descriptor of ours but those its file actions give it.
//
//   SpawnAttributes attr(SpawnGroup::NewSession);
//   if (attr.ok()) posix_spawn(&pid, path, &actions, attr.get(), argv, environ);
#pragma once

#include <spawn.h>

namespace veltrune {

enum class SpawnGroup {
  OwnGroup,    // a process group of its own, in the caller's session
  NewSession,  // the leader of a new session (setsid), outside the caller's process group
};

class SpawnAttributes {
 public:
  explicit SpawnAttributes(SpawnGroup group);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // False when the attributes could not be set; nothing should be started with them then.
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

}  // namespace veltrune

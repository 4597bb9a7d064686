// The tunnel's DNS servers on Linux, in one of two ways chosen when they are set:
// - systemd-resolved, when it runs and /etc/resolv.conf hands queries to it: per-link servers
//   on the tunnel interface with the routing domain "~." (every name), as the default route;
// - otherwise /etc/resolv.conf itself: the original is saved in the data directory and the
//   file is rewritten in place (it is often a bind mount, in containers and under
//   "ip netns exec", which a rename would break); the original returns when the tunnel ends,
//   or at the next start after a crash. The saved copy goes only once the original is verified
//   back in place, so a crash at any point loses nothing. Where there was no file (or a link to
//   none), the one we create is recorded and removed again instead.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "service/net/linux/paths_linux.h"

namespace veltrune {

class LinuxDns {
 public:
  // verifyPause is the wait (on clock) between two checks of what the system asks first.
  LinuxDns(LinuxPaths paths, CommandRunner run,
           Duration verifyPause = std::chrono::milliseconds(100), Clock& clock = realClock());

  // Makes servers (IPv4 entries only; the rest is dropped) the system's DNS servers and
  // verifies that the system asks the first one first. No IPv4 entry clears instead.
  Result set(const std::string& ifname, const std::vector<std::string>& servers);
  // Undoes set; does nothing when nothing is set.
  void clear();
  // After a crash: puts back the resolv.conf that an earlier process replaced.
  void cleanStale();
  // The IPv4 servers of the physical network for ifname: resolved's servers for that link (and
  // its global ones), else the original resolv.conf while ours is in place, else the current
  // one. Never the tunnel's own servers, never loopback ones (they cannot be asked through
  // the physical interface).
  std::vector<std::string> physicalServers(const std::string& ifname);

 private:
  enum class Mode { None, Resolved, File };

  bool resolvedInCharge();
  Result apply(Mode mode, const std::string& ifname, const std::vector<std::string>& servers);
  Result saveOriginal();
  Result writeOurs(const std::vector<std::string>& servers);
  void restoreOriginal();
  void removeCreated();
  void undoFailedWrite();
  std::string firstAsked(Mode mode, const std::string& ifname);
  std::string waitResolver(Mode mode, const std::string& ifname, const std::string& expected);

  LinuxPaths paths_;
  CommandRunner run_;
  Duration verifyPause_;
  Clock& clock_;

  std::mutex mu_;  // guards the three fields below
  Mode mode_ = Mode::None;
  std::string ifname_;
  std::vector<std::string> servers_;
};

}  // namespace veltrune

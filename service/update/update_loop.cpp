#include "service/update/update_loop.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "service/daemon/update_server.h"
#include "service/log/log.h"
#include "service/update/install.h"
#include "service/update/update_check.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;

constexpr Duration pass = 60s;
constexpr Duration afterFailure = 30min;
constexpr Duration spacing = 6h;
constexpr Duration windowRecent = 15s;

// Starts a ready install when the tunnel is idle or failed, the app's window was not reported
// visible in the last 15 s, and this version was not tried before.
void maybeAutoInstall(Daemon& d) {
  const std::string state = d.t.Status().State;
  std::string version;
  {
    std::lock_guard lock(d.mu);
    const bool seenRecently = d.uiSeen != TimePoint{} && d.clock.now() - d.uiSeen < windowRecent;
    const bool visible = d.uiVisible && seenRecently;
    const bool candidate = d.upd.Ready && !d.upd.Installing && d.attempted != d.upd.Version;
    if (!candidate || visible || (state != "idle" && state != "error")) return;
    version = d.upd.Version;
  }
  Logf("auto update to {}", version);
  (void)startInstall(d);  // it records the attempt; a refusal here needs no report
}

}  // namespace

void updateLoop(Daemon& d, const UpdateCheck& check, OneShot& quit) {
  Duration wait = pass;
  std::optional<TimePoint> lastCheck;
  for (;;) {
    const int woke = waitAny(d.clock, {&d.wake, &quit}, d.clock.now() + wait);
    if (quit.isSet()) return;
    const bool asked = woke == 0 && d.wake.tryTake();
    const bool due = asked || !lastCheck || d.clock.now() - *lastCheck >= spacing;
    wait = pass;
    if (due) {
      UpdateState copy;
      {
        std::lock_guard lock(d.mu);
        d.upd.Checking = true;
        copy = d.upd;
      }
      Result r = check(copy);
      if (quit.isSet()) return;
      lastCheck = d.clock.now();
      if (!r) {
        Logf("update check: {}", r.error());
        wait = afterFailure;
      }
      {
        std::lock_guard lock(d.mu);
        copy.Installing = d.upd.Installing;  // an install may have started meanwhile
        copy.Checking = false;
        copy.Checked = d.clock.wallSeconds();
        d.upd = std::move(copy);
      }
    }
    maybeAutoInstall(d);
  }
}

void updateLoop(Daemon& d, OneShot& quit) {
  HttpClient client = updateClient();
  client.cancel = &quit;
  UpdateCheck check = [&d, &client](UpdateState& upd) {
    return checkForUpdate(client, "https://" + updateServer(d.paths.dataDir), d.updateDir, upd,
                          d.installer);
  };
  updateLoop(d, check, quit);
}

}  // namespace veltrune

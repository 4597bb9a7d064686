// Threads: the platform's reader thread calls post(); the watcher thread (started by start())
// runs run() and the callback; the owner's thread constructs and destroys the watcher. They
// share only the one-slot change signal and the one-shot quit signal, which lock themselves;
// previous_ is touched by start() before the thread exists and then by the watcher thread alone.
#include "service/net/netwatch.h"

#include "service/log/log.h"

namespace veltrune {

std::string networkSignature(const DefaultRoute& route, const std::string& firstIPv4) {
  return route.gateway + "|" + route.ifname + "|" + firstIPv4;
}

NetworkWatcher::NetworkWatcher(std::function<std::string()> signature,
                               std::function<void()> onChange, Clock& clock, Duration settle)
    : signature_(std::move(signature)),
      onChange_(std::move(onChange)),
      clock_(clock),
      settle_(settle) {}

NetworkWatcher::~NetworkWatcher() {
  quit_.set();
  if (thread_.joinable()) thread_.join();
}

void NetworkWatcher::post() { changed_.trySend(); }

void NetworkWatcher::start() {
  previous_ = signature_();
  thread_ = std::thread([this] { run(); });
}

void NetworkWatcher::run() {
  for (;;) {
    if (waitAny(clock_, {&quit_, &changed_}) == 0) return;
    changed_.tryTake();
    // A change arrives as a burst of messages; look only once it has settled.
    if (waitFor(clock_, quit_, clock_.now() + settle_)) return;
    changed_.tryTake();
    std::string current = signature_();
    if (current == previous_) continue;
    Logf("network changed: {} -> {}", previous_, current);
    onChange_();
    previous_ = current;
  }
}

}  // namespace veltrune

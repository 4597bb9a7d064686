/*
 * Runs the status loop: read the inputs, ask the service, queue the result, then sleep on the
 * semaphore. A missing or refused reply becomes a default status, so the loop goes on and the
 * owner still hears of it.
 */
#include "tray/app/status_poller.h"

#include <QCoreApplication>
#include <thread>

#include "tray/service/service_client.h"

namespace veltrune::tray {

ServiceCall defaultServiceCall() {
  return [](const nlohmann::json& request) { return Service::call(request); };
}

UiStatus statusFromReply(const std::optional<nlohmann::json>& reply) {
  if (!reply || !Service::succeeded(*reply)) return UiStatus();
  return UiStatus(*reply);
}

void startPollThread(QPointer<QObject> owner, std::function<PollInputs()> read,
                     std::function<void(const UiStatus&)> apply, ServiceCall call, PollPace pace,
                     std::shared_ptr<std::counting_semaphore<>> wake) {
  // The hops go through the application object, which outlives every owner; the owner is
  // checked only on the main thread, where it is destroyed.
  std::thread([=] {
    for (;;) {
      std::optional<PollInputs> in;
      QCoreApplication* app = QCoreApplication::instance();
      if (!app) return;
      QMetaObject::invokeMethod(
          app,
          [&] {
            if (owner) in = read();
          },
          Qt::BlockingQueuedConnection);
      if (!in) return;

      nlohmann::json request = {{"cmd", "status"}, {"ui", in->visible ? "visible" : "hidden"}};
      UiStatus status = statusFromReply(call(request));

      // Fetched again because the application object may have gone during the blocking call.
      app = QCoreApplication::instance();
      if (!app) return;
      // Captures by value, since this queued call can run after the round's locals are gone.
      QMetaObject::invokeMethod(app, [owner, apply, status] {
        if (owner) apply(status);
      });
      // Returns early on a wake. The pace was read before the request, so a status that has just
      // turned active shortens the next wait, not this one.
      wake->try_acquire_for(in->fast ? pace.fast : pace.slow);
    }
  }).detach();
}

}  // namespace veltrune::tray

// The poll thread: a detached thread that asks the service for its status again and again and
// hands each status to the main thread, twice a second while a connection is active and once
// a second otherwise, or at once after a wake.
//
// Threads: the poll thread does only the blocking socket exchange. It reads what the request
// needs (window shown, pace) by a blocking hop to the main thread and hands each status back by
// a queued hop, so statuses are applied in the order they were fetched. It holds its owner only
// weakly: both hops check the owner on the main thread, and the thread ends once it is gone.
//
//   startPollThread(controller, [=] { return PollInputs{shown(), fast()}; },
//                   [=](const UiStatus& s) { onStatus(s); }, call, pace, wake);
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>

#include "tray/service/ui_status.h"

namespace veltrune::tray {

// One request to the service and its reply, or nothing when there was none.
using ServiceCall = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;
// Service::call on the socket VELTRUNE_SOCKET names.
ServiceCall defaultServiceCall();

struct PollPace {
  std::chrono::milliseconds fast{500};  // while a connection is active
  std::chrono::milliseconds slow{1000};
};

// What the next request needs, read on the main thread.
struct PollInputs {
  bool visible = false;  // the window is shown and not minimised
  bool fast = false;     // the last status's state is active
};

// The status a poll reply stands for: the reply's when its "ok" is the boolean true, else the
// defaults of a service that did not answer.
UiStatus statusFromReply(const std::optional<nlohmann::json>& reply);

// Starts the thread. read and apply run on the main thread, and only while owner exists.
void startPollThread(QPointer<QObject> owner, std::function<PollInputs()> read,
                     std::function<void(const UiStatus&)> apply, ServiceCall call, PollPace pace,
                     std::shared_ptr<std::counting_semaphore<>> wake);

}  // namespace veltrune::tray

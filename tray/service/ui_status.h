// UiStatus: the app's copy of the service's last status reply. The default record stands for
// a service that did not answer.
//
//   auto reply = Service::call({{"cmd", "status"}, {"ui", "visible"}});
//   UiStatus st = reply && Service::succeeded(*reply) ? UiStatus(*reply) : UiStatus();
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace veltrune::tray {

struct UiStatus {
  bool service = false;  // the service answered
  int state = 0;  // 0 idle, 1 connecting, 2 connected, 3 reconnecting, 4 disconnecting, 5 error
  std::string user;
  std::string ip;
  std::string server;
  std::string message;
  std::string mode;
  int64_t since = 0;  // Unix seconds of the first connect of the current run, 0 for none
  uint64_t rx = 0;
  uint64_t tx = 0;
  bool updReady = false;
  bool updChecking = false;
  bool updInstalling = false;
  std::string updVersion;
  std::string updLatest;
  std::string updError;
  int64_t updChecked = 0;

  UiStatus() = default;
  // From a status reply object. Never fails: missing or mistyped values keep the defaults.
  explicit UiStatus(const nlohmann::json& reply);
};

}  // namespace veltrune::tray

// A stand-in for the service's control socket: answers "status" from a script of replies
// (the last one repeats), every other command with the reply set for it ({"ok":true} unless
// told otherwise), and records every request with the time it came.
//
//   ScriptedService service;
//   service.scriptStatus({{{"ok", true}, {"stateCode", 2}}});
//   AppController app(args, {.call = service.call()});
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tray/app/status_poller.h"
#include "tray/service/service_client.h"

namespace veltrune::tray {

class ScriptedService {
 public:
  using json = nlohmann::json;
  struct Request {
    json body;
    std::chrono::steady_clock::time_point at;
  };

  ScriptedService() : path_((dir_.path() / "ctl.sock").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // The exchange a controller under test uses.
  ServiceCall call() const {
    return [path = path_](const json& request) { return Service::callAt(path, request); };
  }

  // Replies to "status", in order; the last one repeats. An empty script answers nothing.
  void scriptStatus(std::vector<json> replies) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(replies);
    nextStatus_ = 0;
  }
  // The reply to every request with this "cmd"; nothing closes the connection unanswered.
  void answer(const std::string& cmd, std::optional<json> reply) {
    std::lock_guard lock(mu_);
    replies_[cmd] = std::move(reply);
  }

  std::vector<Request> requests(const std::string& cmd = "") {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_)
      if (cmd.empty() || r.body.value("cmd", "") == cmd) out.push_back(r);
    return out;
  }
  int count(const std::string& cmd) { return int(requests(cmd).size()); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string line;
      char c;
      while (::read(conn, &c, 1) == 1 && c != '\n') line += c;
      json body = json::parse(line, nullptr, false);
      std::optional<json> reply = replyTo(body);
      if (reply) {
        std::string out = reply->dump() + "\n";
        (void)!::write(conn, out.data(), out.size());
      }
      ::close(conn);
    }
  }

  std::optional<json> replyTo(const json& body) {
    std::lock_guard lock(mu_);
    requests_.push_back({body, std::chrono::steady_clock::now()});
    std::string cmd = body.is_object() ? body.value("cmd", "") : "";
    if (cmd == "status") {
      if (statuses_.empty()) return std::nullopt;
      const json& r = statuses_[std::min(nextStatus_, statuses_.size() - 1)];
      ++nextStatus_;
      return r;
    }
    if (auto it = replies_.find(cmd); it != replies_.end()) return it->second;
    return json{{"ok", true}};
  }

  testing::TempDir dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<json> statuses_;
  std::size_t nextStatus_ = 0;
  std::map<std::string, std::optional<json>> replies_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A status reply of the service with the given state code.
inline nlohmann::json statusReply(int state, nlohmann::json update = nlohmann::json::object()) {
  return {{"ok", true}, {"stateCode", state}, {"update", std::move(update)}};
}

}  // namespace veltrune::tray

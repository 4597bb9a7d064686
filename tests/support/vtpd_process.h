// Runs the reference server (tools/vtpd) for a test and drives it through its control channel.
//
// The server listens on 127.0.0.1 on a port of its own choosing, with a test certificate (see
// test_certs.h), a users file (alice:secret unless told otherwise) and every upgrade request
// recorded. It is killed when the object is destroyed, and also if the test process dies.
//
//   auto srv = VtpdProcess::start({.args = {"--routes", "10.0.0.0/8", "--keepalive", "5"}});
//   ASSERT_TRUE(srv) << srv.error().text();
//   uint16_t port = (*srv)->port();                // connect the client to 127.0.0.1:port
//   auto a = (*srv)->command("wait-session");       // waits until a client has its Config
//   ASSERT_EQ(a["ok"], true) << a.dump();
//   (*srv)->command("bye reconnect=true message=ปิดปรับปรุง");
//   (*srv)->commandJson({{"cmd", "config"}, {"routes", {"10.1.0.0/16"}}});
//   EXPECT_EQ((*srv)->command("stats")["frames"]["pong"], 1);
//   EXPECT_EQ((*srv)->request(1), expectedRequestBytes);  // the first upgrade request, raw
//   EXPECT_TRUE((*srv)->waitLog("goodbye from the client"));
//
// With designated initializers, name every field after the last one you set (-Werror warns
// about missing trailing initializers): {.cert = "expired", .users = {...}, .args = {}}.
// The server is tied to the thread that started it: start it from the test's own thread.
//
// Commands are the server's control commands (vtpd --help lists them; README.md "Reference
// server"), as words or as JSON; the answer is the server's JSON answer, or {"ok":false,
// "error":...} when the server did not answer. Commands for a session go to the newest one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veltrune::testing {

class VtpdProcess {
 public:
  struct Options {
    std::string cert = "server";                        // server, expired or wrongname
    std::vector<std::string> users = {"alice:secret"};  // the users file's lines
    std::vector<std::string> args;                      // further vtpd options
  };

  static Expected<std::unique_ptr<VtpdProcess>> start(Options opts);
  static Expected<std::unique_ptr<VtpdProcess>> start();
  ~VtpdProcess();
  VtpdProcess(const VtpdProcess&) = delete;
  VtpdProcess& operator=(const VtpdProcess&) = delete;

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  pid_t pid() const { return pid_; }
  // A folder of the test's own, removed with the object.
  const std::string& dir() const { return dir_; }

  // Sends one command and returns its answer. Safe from several threads (one at a time).
  nlohmann::json command(std::string_view line,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  nlohmann::json commandJson(const nlohmann::json& cmd,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything the server has logged so far.
  std::string log() const;
  // Waits until the log contains text (checked every 10 ms).
  bool waitLog(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The raw bytes of upgrade request n (1 is the first), if it has come.
  std::optional<std::string> request(int n) const;
  int requestCount() const;

  // Ends the server with SIGTERM (sessions are closed) and waits for it.
  void stop();

 private:
  VtpdProcess(std::string dir, pid_t pid, int control);
  Expected<std::string> readLine(std::chrono::milliseconds timeout);

  std::string dir_;
  pid_t pid_;
  int control_;  // our end of the socket pair that is the server's stdin and stdout
  uint16_t port_ = 0;
  std::mutex mu_;      // one command at a time
  std::string input_;  // bytes read from the server but not yet a whole line
};

}  // namespace veltrune::testing

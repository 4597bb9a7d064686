// One client connection: the TLS handshake, the upgrade, then frames until the connection ends.
//
// Threads: the session's own thread runs run() and is the only one that reads or writes the
// stream. Control threads call command(), which queues the request and wakes the session thread;
// the session thread runs it between frames and hands the answer back through a one-shot
// signal. Sink threads call post(), which queues a packet the same way. stats(), stop() and
// silence() may be called from any thread: counters are atomic; mu_ guards the sink pointer (for
// readers on other threads; the session thread replaces it under mu_), the Config, the last
// goodbye and the end reason. mu_ is never held during I/O or while the server's lock is taken.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio.h"
#include "common/sync.h"
#include "tools/vtpd/packet_sink.h"
#include "tools/vtpd/tls_conn.h"
#include "vtp/vtp.h"

namespace vtpd {

class Server;

class Session final : public ClientLink, public std::enable_shared_from_this<Session> {
 public:
  Session(int id, std::unique_ptr<TlsConn> conn, Server& server);
  ~Session() override;

  void start();
  void join();
  int id() const { return id_; }
  bool isEstablished() const { return established_; }
  bool hasEnded() { return ended_.isSet(); }

  // Any thread. Runs a session command ({"cmd":"ping",...}) on the session thread and returns its
  // answer, or {"ok":false,...} when the session has ended or did not answer within timeout.
  nlohmann::json command(const nlohmann::json& req, std::chrono::milliseconds timeout);
  // Any thread.
  nlohmann::json stats();
  uint64_t framesOfType(int type) const;
  // Ends the connection at once, without a goodbye or a TLS close.
  void stop();
  // Stops reading and writing; the socket stays open until stop().
  void silence();

  // ClientLink.
  void sendNow(std::span<const uint8_t> packet) override;
  bool post(std::span<const uint8_t> packet) override;

 private:
  struct Pending {
    nlohmann::json request;
    nlohmann::json answer;
    veltrune::OneShot done;
  };

  void run();
  void handshake();
  void serve();
  void holdUnanswered();
  void count(uint8_t type, std::size_t bytes);
  void onGoodbye(std::span<const uint8_t> body);
  // Session thread: runs queued commands and sends posted packets.
  void service();
  nlohmann::json execute(const nlohmann::json& req);
  veltrune::Result writeFrame(uint8_t type, std::span<const uint8_t> payload);
  veltrune::Result flush();
  veltrune::Result setSink(const std::string& name);
  void finish(const std::string& reason);

  const int id_;
  std::unique_ptr<TlsConn> conn_;
  Server& server_;
  std::thread thread_;
  veltrune::BufferedReader br_;
  veltrune::BufferedWriter bw_;
  std::vector<uint8_t> payload_;

  std::atomic<bool> established_{false};
  veltrune::OneShot ended_;
  std::atomic<bool> pending_{false};
  veltrune::BoundedQueue<std::shared_ptr<Pending>> commands_{16};
  veltrune::BoundedQueue<std::vector<uint8_t>> posted_{256};

  std::array<std::atomic<uint64_t>, 6> framesIn_{};  // by type; the last counts other types
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> dataOut_{0};
  std::atomic<uint64_t> pingsOut_{0};

  std::mutex mu_;
  std::unique_ptr<PacketSink> sink_;  // written only by the session thread, under mu_
  vtp::Config config_;
  std::string user_;
  std::string peer_;
  std::optional<vtp::Bye> lastBye_;
  std::string endReason_;
};

}  // namespace vtpd

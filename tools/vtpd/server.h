// The server: the listening socket, the accept thread, the sessions, and what sessions share
// (accounts, issued tokens, the address pool, the handshake policy, recorded requests).
//
// Threads: the accept thread accepts connections and starts one Session (with its own thread)
// per connection; the control threads read and change the policy and look sessions up; session
// threads call admit() and recordRequest() during their handshakes. One mutex, mu_, guards
// every field below it; it is held only to copy or update them, never during I/O. Sessions have
// their own locks (see session.h), never taken while mu_ is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "tools/vtpd/address_pool.h"
#include "tools/vtpd/handshake_policy.h"
#include "tools/vtpd/options.h"
#include "tools/vtpd/tls_conn.h"
#include "tools/vtpd/upgrade_request.h"
#include "tools/vtpd/users.h"

namespace vtpd {

class Session;

// An accepted upgrade: the Config to send and how to start.
struct Admission {
  std::string user;  // the login name
  vtp::Config config;
  Scenario scenario = Scenario::Normal;
};
// An upgrade held without an answer.
struct Hold {};
using Decision = std::variant<Admission, Refusal, Hold>;

class Server {
 public:
  // Loads the certificate, the accounts and the pool and binds the listening socket.
  static veltrune::Expected<std::unique_ptr<Server>> create(ServerOptions opts);
  ~Server();

  std::string address() const { return address_; }
  uint16_t port() const { return port_; }
  const ServerOptions& options() const { return opts_; }

  // Starts the accept thread.
  void start();
  // Stops accepting, ends every session (without a goodbye) and waits for their threads.
  void stop();

  // Session threads, during the handshake.
  void recordRequest(const std::string& raw);
  Decision admit(const UpgradeRequest& req);
  void established(const std::shared_ptr<Session>& s);

  // Control.
  HandshakePolicy policy();
  void setPolicy(const HandshakePolicy& p);
  // The established session with this id, or the newest one when id is 0.
  std::shared_ptr<Session> session(int id = 0);
  std::vector<std::shared_ptr<Session>> sessions();
  int establishedCount();
  int refusedCount();
  std::vector<std::string> requests();
  std::size_t requestCount();

 private:
  Server(ServerOptions opts, std::shared_ptr<TlsContext> tls, Users users, AddressPool pool,
         veltrune::UniqueFd listenFd, std::string address, uint16_t port);
  void acceptLoop();
  // Joins and forgets sessions that ended without being established.
  void reap();
  Refusal refuse(int status, std::string code, std::string error);

  const ServerOptions opts_;
  const std::shared_ptr<TlsContext> tls_;
  const Users users_;
  const veltrune::UniqueFd listenFd_;
  const std::string address_;
  const uint16_t port_;
  std::thread acceptThread_;

  struct Grant {
    std::string user;
    std::string ip;
  };

  std::mutex mu_;
  AddressPool pool_;
  HandshakePolicy policy_;
  std::map<std::string, Grant> tokens_;
  std::vector<std::shared_ptr<Session>> all_;          // every session not reaped
  std::vector<std::shared_ptr<Session>> established_;  // in the order they got their 101
  std::vector<std::string> requests_;
  int nextId_ = 1;
  int refused_ = 0;
  bool stopping_ = false;
};

}  // namespace vtpd

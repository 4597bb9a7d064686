// The control channel on a unix socket, for driving a running server by hand
// (socat - UNIX-CONNECT:PATH) or from scripts.
//
// Threads: one thread accepts; each client gets a thread of its own that reads command lines and
// writes answers until the client closes. Destroying the object stops accepting, shuts every
// client's connection down (a command being answered is finished first) and joins all these
// threads, so none of them calls the handler afterwards. mu_ guards the client list and is held
// only to change it or shut a connection down. The socket file is created with mode 0600 and
// removed when the object is destroyed.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vtpd {

// Answers one command line (without its line feed) with one line (without its line feed).
using LineHandler = std::function<std::string(std::string_view line)>;

class ControlSocket {
 public:
  static veltrune::Expected<std::unique_ptr<ControlSocket>> listen(const std::string& path,
                                                                   LineHandler handler);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  struct Client {
    veltrune::UniqueFd fd;  // closed by its thread when the client is done
    std::thread thread;
    bool done = false;
  };

  ControlSocket(std::string path, veltrune::UniqueFd fd, LineHandler handler);
  void acceptLoop();
  void serve(Client& client);
  // Joins and forgets the threads of clients that are done.
  void reapDone();

  std::string path_;
  veltrune::UniqueFd fd_;
  LineHandler handler_;
  std::mutex mu_;
  std::list<Client> clients_;  // a list: each thread holds on to its element
  std::thread thread_;
};

}  // namespace vtpd

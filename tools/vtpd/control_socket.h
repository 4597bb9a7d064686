// The control channel on a unix socket, for driving a running server by hand
// (socat - UNIX-CONNECT:PATH) or from scripts.
//
// Threads: one thread accepts; each client gets a thread of its own that reads command lines and
// writes answers until the client closes. Client threads are detached: the program ends them by
// exiting. The socket file is removed when the object is destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"
#include "tools/vtpd/control.h"

namespace vtpd {

// Serves the control channel on a unix socket: one thread accepts, one thread per client.
class ControlSocket {
 public:
  static veltrune::Expected<std::unique_ptr<ControlSocket>> listen(const std::string& path,
                                                                   Control& control);
  ~ControlSocket();

 private:
  ControlSocket(std::string path, veltrune::UniqueFd fd, Control& control);
  void acceptLoop();

  std::string path_;
  veltrune::UniqueFd fd_;
  Control& control_;
  std::thread thread_;
};

}  // namespace vtpd

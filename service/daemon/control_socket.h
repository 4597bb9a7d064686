// The control socket's transport: a Unix stream socket at a path, one request line in and one
// reply line out per connection, for any local user (mode 0666).
//
//   auto sock = ControlSocket::serve(path, [&](std::span<const char> line) {
//     return encodeReply(handle(daemon, line));
//   });
//   if (!sock) Logf("socket: {}", sock.error());
//
// Threads: one poll loop accepts every connection and reads each until its line is complete,
// so an idle connection costs a descriptor and a small buffer, not a thread. Complete requests
// go through a bounded queue to a few worker threads, which run the handler, write the reply
// and close the connection; a slow handler (a tunnel lock) therefore never holds up reading.
// The loop owns the connections it reads; a connection in the queue or with a worker belongs
// to the job. Shutdown: quit is set and the loop woken through a pipe; the workers finish the
// jobs already queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "service/daemon/request_buffer.h"

namespace veltrune {

struct ControlSocketLimits {
  // For the whole exchange of a connection, from its accept: a client that has sent nothing by
  // then is closed without a reply.
  Duration deadline = std::chrono::seconds(10);
  // A request line longer than this is answered as a bad request and the connection closed.
  std::size_t maxLine = 64 * 1024;
  // Connections being read at once; one more closes the one that has been quiet the longest.
  std::size_t maxConnections = 256;
  std::size_t workers = 4;
  // How long accepting pauses after accept fails (out of descriptors, for instance).
  Duration acceptRetry = std::chrono::seconds(1);
};

// Turns one request line (up to and including its line feed, if it had one; empty for a line
// that was too long) into the reply, without the line feed. Runs on a worker thread; the
// request bytes are overwritten with zeros after it returns.
using RequestHandler = std::function<std::string(std::span<const char> request)>;

class ControlSocket {
 public:
  // Deletes a file at path, listens there, sets the mode 0666 and starts the threads. A set-up
  // that fails after the bind removes the socket file again.
  static Expected<std::unique_ptr<ControlSocket>> serve(const std::string& path,
                                                        RequestHandler handler,
                                                        ControlSocketLimits limits = {});
  // Stops accepting and reading, lets the workers answer what is queued, and waits for the
  // threads. The socket file stays; its owner removes it.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  struct Job {
    UniqueFd fd;
    RequestBuffer request;
    TimePoint deadline{};
    bool tooLong = false;
  };
  struct Reading {
    UniqueFd fd;  // empty once handed over or closed
    RequestBuffer request;
    TimePoint deadline{};
    TimePoint lastHeard{};
  };

  ControlSocket(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite, RequestHandler handler,
                ControlSocketLimits limits);
  void loop();
  // Reads what the connection has; true when its request is complete or it is to be closed.
  enum class ReadOutcome { More, Complete, TooLong, Gone };
  ReadOutcome readSome(Reading& c);
  void handOver(Reading& c, bool tooLong);
  void acceptAll(std::vector<Reading>& reading, TimePoint& acceptPausedUntil);
  void work();
  void answer(Job& job);

  UniqueFd listener_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  RequestHandler handler_;
  ControlSocketLimits limits_;
  BoundedQueue<Job> jobs_;
  OneShot quit_;
  std::thread loop_;
  std::vector<std::thread> workers_;
};

}  // namespace veltrune

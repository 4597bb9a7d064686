/*
 * Accepts local clients, collects one line from each and has a worker answer it. Set-up prepares
 * the socket file and the listener, and the constructor starts the threads. The poll loop keeps
 * each connection in a list of its own, which needs no lock because no other thread touches it.
 * Once a request is complete, its descriptor and bytes move into a job, and the emptied descriptor
 * marks the list entry for removal. The loop and the workers meet only in the job queue and the
 * quit signal.
 */
#include "service/daemon/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/scope_exit.h"
#include "common/secure_wipe.h"
#include "common/sockets.h"
#include "common/unique_fd.h"

namespace veltrune {
namespace {

using std::chrono::steady_clock;

std::string errnoText() { return std::strerror(errno); }

// Rounds up, so 0.3 ms gives 1 and poll does not return just short of the deadline and spin. The
// cap of 60,000 keeps the value within an int; callers work out the wait again after each poll.
int millisUntil(TimePoint when, TimePoint now) {
  if (when <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Writes all of text before deadline; gives up silently on any failure (the client left).
void sendBefore(int fd, std::string_view text, TimePoint deadline) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), kSendFlags);
    if (n > 0) {
      // A send may take only part of the text; the rest goes out in the next round.
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int wait = millisUntil(deadline, steady_clock::now());
      if (wait == 0 || ::poll(&p, 1, wait) <= 0) return;
      continue;
    }
    return;
  }
}

}  // namespace

Expected<std::unique_ptr<ControlSocket>> ControlSocket::serve(const std::string& path,
                                                              RequestHandler handler,
                                                              ControlSocketLimits limits) {
  std::string where = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, which leaves room for the ending zero
  // that the zeroed addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail(where + ": bind: path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  // A socket file left from an earlier run would make bind fail with "address in use"; having no
  // file there is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("remove " + path + ": " + errnoText());
  }
  UniqueFd listener(openSocket(AF_UNIX, SOCK_STREAM, 0));
  if (!listener) return fail(where + ": socket: " + errnoText());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(where + ": bind: " + errnoText());
  }
  // From here the socket file is ours: a set-up that fails leaves nothing behind.
  ScopeExit removeFile([&] { ::unlink(path.c_str()); });
  if (::listen(listener.get(), SOMAXCONN) != 0) return fail(where + ": listen: " + errnoText());
  // The app runs as the logged-in user.
  if (::chmod(path.c_str(), 0666) != 0) return fail("chmod " + path + ": " + errnoText());
  int wake[2];
  if (!openPipe(wake)) return fail("pipe: " + errnoText());
  UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  auto sock = std::unique_ptr<ControlSocket>(new ControlSocket(
      std::move(listener), std::move(wakeRead), std::move(wakeWrite), std::move(handler), limits));
  // The set-up has succeeded, so the file must outlive this function.
  removeFile.dismiss();
  return sock;
}

ControlSocket::ControlSocket(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite,
                             RequestHandler handler, ControlSocketLimits limits)
    : listener_(std::move(listener)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      handler_(std::move(handler)),
      limits_(limits),
      jobs_(std::max<std::size_t>(limits.maxConnections, 1)) {
  // The threads use the other members, so they start only here, after the initializer list has
  // built them all.
  loop_ = std::thread([this] { loop(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

ControlSocket::~ControlSocket() {
  quit_.set();
  // The byte ends a poll that could otherwise last up to a minute. The workers need no byte, since
  // they wait on quit_ itself.
  char one = 1;
  (void)!::write(wakeWrite_.get(), &one, 1);
  loop_.join();
  for (auto& w : workers_) w.join();
}

void ControlSocket::loop() {
  std::vector<Reading> reading;
  reading.reserve(limits_.maxConnections + 1);
  std::vector<pollfd> fds;
  TimePoint acceptPausedUntil{};

  while (!quit_.isSet()) {
    TimePoint now = steady_clock::now();
    // A connection past its deadline: what arrived is the request, if anything did.
    for (auto& c : reading) {
      if (c.deadline > now) continue;
      if (c.request.size() > 0) {
        handOver(c, false);
      } else {
        c.fd.reset();
      }
    }
    // Handing over or closing leaves the descriptor empty. Entries are erased after the pass, not
    // during it, so the loop above never walks a changing list.
    std::erase_if(reading, [](const Reading& c) { return !c.fd; });

    bool accepting = now >= acceptPausedUntil;
    TimePoint next = now + std::chrono::seconds(60);
    if (!accepting) next = acceptPausedUntil;
    fds.clear();
    fds.push_back({wakeRead_.get(), POLLIN, 0});
    // While accepting is paused the slot holds -1, which poll ignores; a waiting client would
    // otherwise make poll return at once. Keeping the slot means connections start at index 2
    // either way.
    fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    for (const auto& c : reading) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    int n = ::poll(fds.data(), fds.size(), millisUntil(next, now));
    if (n < 0 && errno != EINTR) {
      // Only running out of kernel memory gets here; a pause keeps the loop from spinning.
      waitFor(realClock(), quit_, steady_clock::now() + limits_.acceptRetry);
      continue;
    }
    // On a timeout or an interrupting signal, the next round looks at the deadlines and the accept
    // pause again.
    if (n <= 0) continue;
    if (fds[0].revents != 0) break;

    // Connections first: the indices of fds match reading until something is accepted.
    for (std::size_t i = 0; i < reading.size(); ++i) {
      // The first two slots are the wake pipe and the listener, so reading[0] belongs to fds[2].
      if (fds[i + 2].revents == 0) continue;
      Reading& c = reading[i];
      switch (readSome(c)) {
        case ReadOutcome::More:
          break;
        case ReadOutcome::Complete:
          handOver(c, false);
          break;
        case ReadOutcome::TooLong:
          handOver(c, true);
          break;
        case ReadOutcome::Gone:
          c.fd.reset();
          break;
      }
    }
    std::erase_if(reading, [](const Reading& c) { return !c.fd; });
    // Comes last because accepting adds entries to reading and may drop one, after which the
    // indices no longer match.
    if (fds[1].revents != 0) acceptAll(reading, acceptPausedUntil);
  }
}

void ControlSocket::acceptAll(std::vector<Reading>& reading, TimePoint& acceptPausedUntil) {
  // Takes every waiting client and stops when accept reports EAGAIN, so the listener must be
  // non-blocking.
  for (;;) {
    UniqueFd fd(acceptSocket(listener_.get()));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // After an error such as running out of descriptors the client stays pending and poll
        // would report it again at once, so accepting rests for a while.
        acceptPausedUntil = steady_clock::now() + limits_.acceptRetry;
      }
      return;
    }
    TimePoint now = steady_clock::now();
    if (reading.size() >= limits_.maxConnections) {
      // Idle connections must not crowd out the app's polling: the quietest one goes.
      auto quietest = std::min_element(
          reading.begin(), reading.end(),
          [](const Reading& a, const Reading& b) { return a.lastHeard < b.lastHeard; });
      reading.erase(quietest);  // and closed with it
    }
    // The deadline is fixed here and later reads do not extend it, so a client sending byte by
    // byte cannot hold its place longer.
    reading.push_back(Reading{std::move(fd), RequestBuffer(), now + limits_.deadline, now});
  }
}

// Does one recv per call; if more is waiting, the next poll reports the connection again.
ControlSocket::ReadOutcome ControlSocket::readSome(Reading& c) {
  std::array<char, 8192> chunk;
  ssize_t n = ::recv(c.fd.get(), chunk.data(), chunk.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return ReadOutcome::More;
  }
  if (n <= 0) {
    // The peer closed its side or the read failed: what came so far is the request.
    return c.request.size() > 0 ? ReadOutcome::Complete : ReadOutcome::Gone;
  }
  std::span<const char> got(chunk.data(), static_cast<std::size_t>(n));
  auto lineEnd = std::find(got.begin(), got.end(), '\n');
  bool complete = lineEnd != got.end();
  // Bytes after the first line feed are dropped: from "abc\nxyz" only the four bytes "abc\n" are
  // kept.
  if (complete) got = got.first(static_cast<std::size_t>(lineEnd - got.begin()) + 1);
  c.request.append(got);
  // The chunk may hold a password, so all received bytes are wiped, the dropped ones included.
  secureWipe(chunk.data(), static_cast<std::size_t>(n));
  c.lastHeard = steady_clock::now();
  // The line feed does not count towards the limit. With maxLine 65,536, a request of 65,537 bytes
  // passes if the last is the line feed and is too long if there is none yet.
  if (c.request.size() > limits_.maxLine + (complete ? 1 : 0)) return ReadOutcome::TooLong;
  return complete ? ReadOutcome::Complete : ReadOutcome::More;
}

void ControlSocket::handOver(Reading& c, bool tooLong) {
  // The bytes are no longer needed, as answer gives the handler an empty span for such a job.
  if (tooLong) c.request.wipe();
  // The queue holds as many jobs as the loop reads connections, so it fills only while every
  // worker is stuck; a request beyond that is dropped unanswered (and its connection closed).
  (void)jobs_.tryPush(Job{std::move(c.fd), std::move(c.request), c.deadline, tooLong});
}

void ControlSocket::work() {
  for (;;) {
    // The queue is tried before quit_ is looked at, so a worker does not leave while it still
    // finds jobs.
    if (auto job = jobs_.tryPop()) {
      answer(*job);
      continue;
    }
    if (quit_.isSet()) return;
    waitAny(realClock(), {&jobs_, &quit_});
  }
}

void ControlSocket::answer(Job& job) {
  std::string reply;
  try {
    // The handler runs even if the deadline has passed in the queue, so a command still takes
    // effect; only its late reply is dropped below.
    reply = handler_(job.tooLong ? std::span<const char>() : job.request.bytes());
  } catch (const std::exception&) {
    reply.clear();  // no reply rather than a dead worker
  }
  job.request.wipe();
  if (!reply.empty() && steady_clock::now() < job.deadline) {
    reply += '\n';
    sendBefore(job.fd.get(), reply, job.deadline);
  }
  job.fd.reset();
}

}  // namespace veltrune

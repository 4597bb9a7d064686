// One owned file descriptor: closed exactly once, when its owner goes or is reset, and never
// copied. Every socket, pipe end and device of ours lives in one, so no way out of a function
// leaks a descriptor and none is closed twice.
//
//   UniqueFd sock(openSocket(AF_INET, SOCK_STREAM, 0));
//   if (!sock) return fail(...);   // nothing to close
//   if (!setup(sock.get())) return fail(...);   // closed here
//   return Conn(std::move(sock));   // the new owner closes it
#pragma once

#include <utility>

namespace veltrune {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the caller owns it from then on.
  int release() { return std::exchange(fd_, -1); }

  // Closes what is held (if anything) and takes fd instead. errno is kept as it was, so a
  // failure can be reported after the clean-up.
  void reset(int fd = -1);

  // Closes what is held and reports close(2)'s result (0, or -1 with errno), for callers that
  // report a failed close; a second call, or one on an empty owner, returns 0.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace veltrune

// The macOS network watch's reader over a socket that keeps message boundaries, fed any
// sequence of messages: it posts once for each message whose first 4096 bytes pass
// isNetworkChangeMessage, and stops at the end of the stream.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "service/net/darwin/route_messages.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::size_t readSize = 4096;  // what readRoutingMessages reads at a time
constexpr std::size_t maxTotal = 100000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static int stop[2] = {-1, -1};  // never written: the stream's end stops the reader
  if (stop[0] < 0) FUZZ_CHECK(::pipe(stop) == 0, "stop pipe");

  FuzzedDataProvider in(data, size);
  std::vector<std::string> messages;
  std::size_t total = 0;
  while (in.remaining_bytes() > 0) {
    // A real routing message is never empty, and a read of 0 bytes means the end.
    std::string m = in.ConsumeRandomLengthString(readSize + 64);
    if (m.empty() || total + m.size() > maxTotal) continue;
    total += m.size();
    messages.push_back(std::move(m));
  }

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  int want = 0;
  for (const auto& m : messages) {
    // Many small messages can fill the socket's buffer: what does not fit is left out.
    ssize_t n = ::send(fds[1], m.data(), m.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) break;
    FUZZ_CHECK(n == static_cast<ssize_t>(m.size()), "whole messages");
    auto seen = std::span(reinterpret_cast<const uint8_t*>(m.data()), std::min(m.size(), readSize));
    if (veltrune::isNetworkChangeMessage(seen)) ++want;
  }
  ::close(fds[1]);
  int posts = 0;
  veltrune::readRoutingMessages(fds[0], stop[0], [&] { ++posts; });
  ::close(fds[0]);
  FUZZ_CHECK(posts == want, "one post per passing message");
  return 0;
}

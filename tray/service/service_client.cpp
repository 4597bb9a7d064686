#include "tray/service/service_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/json_key.h"
#include "common/secure_wipe.h"
#include "common/sockets.h"
#include "common/unique_fd.h"

namespace veltrune::tray::Service {
namespace {

using nlohmann::json;

// The path field holds 104 bytes on every platform we build for; the last stays zero.
constexpr std::size_t pathField = 104;
constexpr std::size_t maxPathBytes = pathField - 1;
constexpr std::size_t readPiece = 8192;
constexpr std::size_t maxReply = 1048575;

// The shared sockets are non-blocking; this exchange blocks instead, each write and read
// bounded by timeout.
bool blockWithTimeouts(int fd, std::chrono::milliseconds timeout) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

}  // namespace

std::string socketPathFor(const char* env) { return env ? env : "/var/run/veltrune.sock"; }

const std::string& socketPath() {
  static const std::string path = socketPathFor(std::getenv("VELTRUNE_SOCKET"));
  return path;
}

std::optional<json> call(const json& request, std::chrono::milliseconds timeout) {
  return callAt(socketPath(), request, timeout);
}

std::optional<json> callAt(const std::string& path, const json& request,
                           std::chrono::milliseconds timeout) {
  std::string line;
  WipeOnExit wipe(line);  // a "connect" request carries the password
  try {
    line = request.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // text that is not UTF-8 cannot be encoded
  }
  line += '\n';

  UniqueFd sock(openSocket(AF_UNIX, SOCK_STREAM, 0));
  if (!sock || !blockWithTimeouts(sock.get(), timeout)) return std::nullopt;
  int fd = sock.get();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), maxPathBytes));
  auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathField);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) return std::nullopt;

  // One write; a partial write is not continued, the service would see a truncated line.
  ssize_t sent = ::send(fd, line.data(), line.size(), kSendFlags);
  secureWipe(line);
  if (sent < 1) return std::nullopt;

  std::string data;
  char piece[readPiece];
  while (data.size() <= maxReply) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(piece, static_cast<std::size_t>(n));
    if (data.back() == '\n') break;
  }

  json reply = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  return reply;
}

bool succeeded(const json& reply) {
  const json* ok = FindKey(reply, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

}  // namespace veltrune::tray::Service

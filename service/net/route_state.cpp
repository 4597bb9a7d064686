#include "service/net/route_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/unique_fd.h"

namespace veltrune {
namespace {

Result writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result writeRouteState(const std::filesystem::path& path, const IPAddr& server,
                       const std::vector<Prefix>& bypass) {
  std::string text = "host " + server.text() + "\n";
  for (const auto& p : bypass) text += "net " + p.text() + "\n";

  // Written beside the file and renamed over it, so a crash leaves the old list or the new one.
  // A leftover temporary file (a crash, or a link someone planted) is removed first and the new
  // one created exclusively, so the write can never land in another file.
  auto tmp = path;
  tmp += ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return fail("remove " + tmp.string() + ": " + std::strerror(errno));
  }
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("open " + tmp.string() + ": " + std::strerror(errno));
  Result r;
  if (::fchmod(fd.get(), 0600) != 0) {
    r = fail("chmod " + tmp.string() + ": " + std::strerror(errno));
  }
  if (r) r = writeAll(fd.get(), text);
  if (fd.close() != 0 && r) r = fail("close " + tmp.string() + ": " + std::strerror(errno));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = fail("rename " + path.string() + ": " + std::strerror(errno));
  }
  if (!r) ::unlink(tmp.c_str());
  return r;
}

std::optional<std::vector<StaleRoute>> readRouteState(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<StaleRoute> routes;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line(trimSpace(raw));
    auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string kind = line.substr(0, blank);
    if (kind != "host" && kind != "net") continue;
    routes.push_back({kind, line.substr(blank + 1)});
  }
  return routes;
}

void removeRouteState(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace veltrune

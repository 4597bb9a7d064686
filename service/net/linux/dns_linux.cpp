// Threads: set and clear run on the tunnel's run thread, one after the other; cleanStale runs
// before any tunnel exists; physicalServers runs on the resolver's and the network watcher's
// threads. mu_ guards mode_, ifname_ and servers_ (what is in place now) and is held only to
// read or change them, never while a tool runs or a file is read or written.
#include "service/net/linux/dns_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "common/netaddr.h"
#include "common/unique_fd.h"
#include "service/log/log.h"
#include "service/net/linux/resolv_conf_linux.h"
#include "service/net/linux/resolvectl_linux.h"

namespace veltrune {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result writeAll(int fd, const std::string& path, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + path + ": " + std::strerror(errno));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Rewrites the file's content without replacing the file itself, so a bind mount over it stays.
Result writeInPlace(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail("open " + path + ": " + std::strerror(errno));
  auto r = writeAll(fd.get(), path, content);
  if (fd.close() != 0 && r) return fail("close " + path + ": " + std::strerror(errno));
  return r;
}

// Writes a new file next to path and renames it over path, so path is always whole.
Result writeReplacing(const std::string& path, std::string_view content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return fail("open " + tmp + ": " + std::strerror(errno));
  auto r = writeAll(fd.get(), tmp, content);
  if (r && ::fsync(fd.get()) != 0) r = fail("fsync " + tmp + ": " + std::strerror(errno));
  if (fd.close() != 0 && r) r = fail("close " + tmp + ": " + std::strerror(errno));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = fail("rename " + tmp + ": " + std::strerror(errno));
  }
  if (!r) ::unlink(tmp.c_str());
  return r;
}

std::vector<std::string> ipv4Only(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    auto a = IPAddr::parse(s);
    if (a && a->is4()) out.push_back(a->text());
  }
  return out;
}

// Ours, or what an interrupted write of ours left (a truncated file, or part of ours).
bool looksOurs(std::string_view text) {
  const std::string marker = tunnelResolvConf({});
  return text.starts_with(marker) || std::string_view(marker).starts_with(text);
}

// What a rewrite of ours, or of the saved original, leaves when a crash cuts it short.
bool interruptedRewrite(const std::optional<std::string>& current,
                        const std::optional<std::string>& saved) {
  return current && (looksOurs(*current) || (saved && saved->starts_with(*current)));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The file that writing to path creates when it does not exist: the end of a chain of links
// that leads nowhere, or path itself.
std::string createdBy(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = path;
  for (int hops = 0; hops < 16 && fs::is_symlink(p, ec); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.lexically_normal().string();
}

bool isLoopback(const std::string& server) {
  auto a = IPAddr::parse(server);
  return a && a->is4() && (a->v4Bits() >> 24) == 127;
}

}  // namespace

LinuxDns::LinuxDns(LinuxPaths paths, CommandRunner run, Duration verifyPause, Clock& clock)
    : paths_(std::move(paths)), run_(std::move(run)), verifyPause_(verifyPause), clock_(clock) {}

// resolved is in charge when its tool is installed, it runs (its runtime folder exists) and
// resolv.conf hands queries to it: a link to its stub file, or its stub listener as the server.
// A link to its other file there (the uplink servers, read by the C library directly) leaves
// programs asking the physical servers, so resolv.conf itself is then the place to change.
bool LinuxDns::resolvedInCharge() {
  struct stat st {};
  if (paths_.resolvectl.empty() || ::stat(paths_.resolvedRunDir.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return false;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(paths_.resolvConf, ec);
  if (!ec && target.filename() == "stub-resolv.conf") return true;
  auto text = readFile(paths_.resolvConf);
  if (!text) return false;
  for (const auto& s : resolvConfServers(*text)) {
    if (s == "127.0.0.53" || s == "127.0.0.54") return true;
  }
  return false;
}

Result LinuxDns::saveOriginal() {
  auto current = readFile(paths_.resolvConf);
  auto saved = readFile(paths_.resolvBackup);
  if ((saved || exists(paths_.resolvCreated)) && interruptedRewrite(current, saved)) {
    return {};  // ours is in place already (or half written) and the original is recorded
  }
  if (!exists(paths_.resolvConf)) {
    return writeReplacing(paths_.resolvCreated, createdBy(paths_.resolvConf) + "\n", 0644);
  }
  return writeReplacing(paths_.resolvBackup, current.value_or(""), 0644);
}

Result LinuxDns::writeOurs(const std::vector<std::string>& servers) {
  return writeInPlace(paths_.resolvConf, tunnelResolvConf(servers));
}

void LinuxDns::restoreOriginal() {
  removeCreated();
  auto saved = readFile(paths_.resolvBackup);
  if (!saved) return;
  auto current = readFile(paths_.resolvConf);
  if (current == saved) {
    // Put back already; only the saved copy is left to go.
  } else if (interruptedRewrite(current, saved)) {
    auto r = writeInPlace(paths_.resolvConf, *saved);
    if (r && readFile(paths_.resolvConf) != saved) r = fail("the content did not stay");
    if (!r) {
      Logf("dns: restore {}: {}", paths_.resolvConf, r.error());
      return;  // the saved copy stays for the next try
    }
  } else {
    // Another program has written the file since; its version is newer than our copy.
    Logf("dns: {} was replaced by another program; left as it is", paths_.resolvConf);
  }
  ::unlink(paths_.resolvBackup.c_str());
}

// Removes the resolv.conf we created where there was none, unless another program has written
// it since.
void LinuxDns::removeCreated() {
  auto record = readFile(paths_.resolvCreated);
  if (!record) return;
  std::string created(trimSpace(*record));
  if (created.empty()) created = createdBy(paths_.resolvConf);
  if (auto current = readFile(created); current && looksOurs(*current)) {
    if (::unlink(created.c_str()) != 0 && errno != ENOENT) {
      Logf("dns: remove {}: {}", created, std::strerror(errno));
      return;  // the record stays for the next try
    }
  } else if (current) {
    Logf("dns: {} was replaced by another program; left as it is", created);
  }
  ::unlink(paths_.resolvCreated.c_str());
}

// Our file could not be written (a read-only mount, say): whatever the failed write left is
// replaced by the original again (or removed, where there was none), and the record goes.
void LinuxDns::undoFailedWrite() {
  removeCreated();
  auto saved = readFile(paths_.resolvBackup);
  if (saved && readFile(paths_.resolvConf) != saved) (void)writeInPlace(paths_.resolvConf, *saved);
  ::unlink(paths_.resolvBackup.c_str());
}

Result LinuxDns::apply(Mode mode, const std::string& ifname,
                       const std::vector<std::string>& servers) {
  if (mode == Mode::Resolved) {
    std::vector<std::string> args = {"dns", ifname};
    args.insert(args.end(), servers.begin(), servers.end());
    if (auto r = run_(paths_.resolvectl, args).result; !r) return r;
    // Every name goes to the tunnel's servers, and the link is a default route for DNS.
    for (const auto& extra : {std::vector<std::string>{"domain", ifname, "~."},
                              std::vector<std::string>{"default-route", ifname, "true"}}) {
      if (auto r = run_(paths_.resolvectl, extra).result; !r) Logf("{}", r.error());
    }
    return {};
  }
  return writeOurs(servers);
}

std::string LinuxDns::firstAsked(Mode mode, const std::string& ifname) {
  std::vector<std::string> servers;
  if (mode == Mode::Resolved) {
    servers = resolvectlServers(run_(paths_.resolvectl, {"dns", ifname}).output, ifname, false);
  } else if (auto text = readFile(paths_.resolvConf)) {
    servers = resolvConfServers(*text);
  }
  return servers.empty() ? std::string() : servers.front();
}

std::string LinuxDns::waitResolver(Mode mode, const std::string& ifname,
                                   const std::string& expected) {
  std::string answer;
  for (int attempt = 0; attempt < 10; ++attempt) {
    answer = firstAsked(mode, ifname);
    if (answer == expected) return answer;
    Waiter pause;
    clock_.sleep(pause, clock_.now() + verifyPause_);
  }
  return answer;
}

Result LinuxDns::set(const std::string& ifname, const std::vector<std::string>& given) {
  std::vector<std::string> servers = ipv4Only(given);
  if (servers.empty()) {
    clear();
    return {};
  }
  Mode previous;
  std::string previousIf;
  {
    std::lock_guard lock(mu_);
    previous = mode_;
    previousIf = ifname_;
  }
  Mode mode = previous != Mode::None ? previous : resolvedInCharge() ? Mode::Resolved : Mode::File;
  if (previous == Mode::Resolved && previousIf != ifname) {
    (void)run_(paths_.resolvectl, {"revert", previousIf});
  }
  if (mode == Mode::File && previous == Mode::None) {
    if (auto r = saveOriginal(); !r) return r;
  }
  if (auto r = apply(mode, ifname, servers); !r) {
    if (mode == Mode::File && previous == Mode::None) undoFailedWrite();
    return r;
  }
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    ifname_ = ifname;
    servers_ = servers;
  }

  const std::string& first = servers.front();
  if (waitResolver(mode, ifname, first) != first) {
    // Something else rewrote the configuration in between: put ours back once more.
    (void)apply(mode, ifname, servers);
    std::string answer = waitResolver(mode, ifname, first);
    if (answer == first) {
      Logf("dns: active with the IPv4 entry");
    } else {
      Logf("dns: the system still asks {} first, not {}", veltrune::quoted(answer), first);
    }
  }
  if (mode == Mode::Resolved) (void)run_(paths_.resolvectl, {"flush-caches"});
  return {};
}

void LinuxDns::clear() {
  Mode mode;
  std::string ifname;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    ifname = ifname_;
    mode_ = Mode::None;
    ifname_.clear();
    servers_.clear();
  }
  if (mode == Mode::Resolved) {
    (void)run_(paths_.resolvectl, {"revert", ifname});
    (void)run_(paths_.resolvectl, {"flush-caches"});
  } else if (mode == Mode::File) {
    restoreOriginal();
  }
}

void LinuxDns::cleanStale() { restoreOriginal(); }

std::vector<std::string> LinuxDns::physicalServers(const std::string& ifname) {
  std::vector<std::string> found;
  bool fromResolved = false;
  if (resolvedInCharge()) {
    auto out = run_(paths_.resolvectl, {"dns"});
    if (out.result) {
      found = resolvectlServers(out.output, ifname, true);
      fromResolved = true;
    }
  }
  if (!fromResolved) {
    auto current = readFile(paths_.resolvConf);
    std::optional<std::string> text = current;
    if (current && looksOurs(*current)) text = readFile(paths_.resolvBackup);
    if (text) found = resolvConfServers(*text);
  }
  std::vector<std::string> ours;
  {
    std::lock_guard lock(mu_);
    ours = servers_;
  }
  std::erase_if(found, [&](const std::string& s) {
    return isLoopback(s) || std::find(ours.begin(), ours.end(), s) != ours.end();
  });
  return found;
}

}  // namespace veltrune

/*
 * Builds a small network on one Linux machine for end-to-end tests: a client and a server
 * namespace joined by a veth pair, with two DNS servers and a VPN server on the server side. The
 * constructor records the first failure in error_, and later setup steps then do nothing, so a
 * test must ask whether the lab is ready before using it. Programs in the client namespace can
 * also get a private mount view, where the lab's files cover the machine's. Process owns one child
 * and kills it on destruction, which the teardown relies on.
 */
#include "tests/e2e/lab.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "service/net/sh.h"
#include "tests/support/eventually.h"
#include "tests/support/update_host.h"

extern char** environ;

namespace veltrune::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string ip = "/sbin/ip";

// The environment variable wins over the folder compiled in.
fs::path buildDir() {
  const char* b = std::getenv("VELTRUNE_BUILD_DIR");
  return b ? fs::path(b) : fs::path(VELTRUNE_BINARY_DIR);
}

// The process id separates test programs and the counter separates labs within one. The tag goes
// into interface names, which Linux limits to 15 characters: "vte-" with "4194303-0" takes 13.
std::string uniqueTag() {
  static std::atomic<int> n = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(n++);
}

}  // namespace

// A file that cannot be opened reads as an empty string, which lets callers poll for a log that
// does not exist yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only reply lines that start with a bracketed time stamp count, so lost packets appear as a
// larger step between neighbours. "[12.50] 64 bytes from ..." yields 12.5.
std::vector<double> pingReplyTimes(const std::string& pingOutput) {
  std::vector<double> out;
  static const std::regex reply(R"(^\[(\d+\.\d+)\] \d+ bytes from )");
  std::istringstream in(pingOutput);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, reply)) out.push_back(std::stod(m[1].str()));
  }
  return out;
}

// Expects ascending times: 1.0, 1.2, 3.2 gives 2.0. With fewer than two replies the result is 0,
// so callers must check the number of replies separately.
double longestGap(const std::vector<double>& times) {
  double gap = 0;
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

// The first argument must be a path, as posix_spawn does not search PATH. Output is appended, and
// standard error is duplicated from standard output so both share one file. A failed spawn leaves
// the id at -1, which the other methods treat as no process.
Process::Process(std::vector<std::string> argv, const fs::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}

// Callers write "x = Process()" to stop a child: the one held so far is killed and reaped before
// the new one is taken over. Self-assignment must therefore do nothing.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

Process::~Process() {
  // A stored status means wait() has already reaped the child. Its id may belong to another
  // process by then, so it must be neither signalled nor waited for; signal() keeps the same rule.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL (9) gives 137. The status is
// kept for later calls. An empty result means the time ran out, with the child still running, or
// that there was no child. The child is looked at before the clock, so even a limit of zero checks
// once.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool Lab::step(const std::vector<std::string>& cmd) {
  // After one failure later steps are skipped and the first error text stays, which is why the
  // constructor can leave many results unchecked.
  if (!error_.empty()) return false;
  std::vector<std::string> args(cmd.begin() + 1, cmd.end());
  auto r = sh(cmd[0], args);
  if (!r.result) error_ = r.result.error().text();
  return error_.empty();
}

Lab::Lab() {
  if (::geteuid() != 0) {
    error_ = "the lab needs root";
    return;
  }
  if (::access("/dev/net/tun", F_OK) != 0) {
    error_ = "this kernel has no TUN device (/dev/net/tun is missing)";
    return;
  }
  for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/bin/unshare"}) {
    if (::access(tool, X_OK) != 0) {
      error_ = std::string(tool) + " is not installed";
      return;
    }
  }
  std::string tag = uniqueTag();
  std::string pattern = (fs::temp_directory_path() / "veltrune-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error_ = "cannot make a temporary folder";
    return;
  }
  // Set only once the folder has been made, because the destructor deletes whatever this names.
  dir_ = pattern;
  for (const char* d : {"client-etc", "client-run", "client-lib", "certs", "requests"}) {
    fs::create_directories(dir_ / d);
  }
  originalResolv_ = "# the lab's physical network\nnameserver 192.0.2.1\noptions timeout:1\n";
  std::ofstream(resolvConf()) << originalResolv_;
  std::ofstream(dir_ / "users") << "alice:secret\n";

  // Namespaces first: once they exist the destructor removes them, whatever fails later.
  serverNs_ = "vte2e-s-" + tag;
  if (!step({ip, "netns", "add", serverNs_})) {
    error_ = "cannot create network namespaces: " + error_;
    // An empty name tells the destructor that there is no namespace to delete.
    serverNs_.clear();
    return;
  }
  clientNs_ = "vte2e-c-" + tag;
  if (!step({ip, "netns", "add", clientNs_})) {
    clientNs_.clear();
    return;
  }
  auto inS = [&](std::vector<std::string> c) {
    c.insert(c.begin(), {ip, "netns", "exec", serverNs_});
    return step(c);
  };
  auto inC = [&](std::vector<std::string> c) {
    c.insert(c.begin(), {ip, "netns", "exec", clientNs_});
    return step(c);
  };
  // Both ends are created directly inside their namespaces under tagged names. The fixed names
  // given next cannot clash between labs, since interface names are local to a namespace.
  if (!step({ip, "link", "add", "name", "vte-" + tag, "netns", clientNs_, "type", "veth", "peer",
             "name", "vts-" + tag, "netns", serverNs_})) {
    error_ = "cannot create a veth pair: " + error_;
    return;
  }
  inC({ip, "link", "set", "vte-" + tag, "name", "cli0"});
  inS({ip, "link", "set", "vts-" + tag, "name", "srv0"});
  inC({ip, "link", "set", "lo", "up"});
  inC({ip, "addr", "add", "192.0.2.2/24", "dev", "cli0"});
  inC({ip, "link", "set", "cli0", "up"});
  // Must follow the address and the link coming up, since the gateway is reachable only through
  // the subnet route those two create.
  inC({ip, "route", "add", "default", "via", "192.0.2.1", "dev", "cli0"});
  inS({ip, "link", "set", "lo", "up"});
  inS({ip, "addr", "add", "192.0.2.1/24", "dev", "srv0"});
  inS({ip, "addr", "add", "192.0.2.254/24", "dev", "srv0"});
  inS({ip, "link", "set", "srv0", "up"});
  // Addresses on loopback make the server namespace answer for hosts beyond the shared subnet; the
  // client reaches them through its default route. The VPN server and the second dnsmasq bind to
  // two of them, so they must exist first.
  for (const char* a : {"203.0.113.10/32", "10.99.0.1/32", "198.51.100.1/32", "10.77.0.1/32"}) {
    inS({ip, "addr", "add", a, "dev", "lo"});
  }
  // This step also fails if one of the unchecked interface commands above did.
  if (!step({std::string(VELTRUNE_SOURCE_DIR) + "/tools/certs/make-test-certs",
             (dir_ / "certs").string()})) {
    return;
  }
  if (!ready()) return;

  auto dnsmasq = [&](const char* listen, const char* answer, const char* out) {
    return Process({ip, "netns", "exec", serverNs_, "/usr/sbin/dnsmasq", "--keep-in-foreground",
                    "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                    std::string("--listen-address=") + listen, "--local=/veltrune/",
                    std::string("--address=/vpn.test.veltrune/") + answer, "--pid-file="},
                   dir_ / out);
  };
  dnsmasq_ = dnsmasq("192.0.2.1", "203.0.113.10", "dnsmasq.out");
  tunnelDnsmasq_ = dnsmasq("10.77.0.1", "10.99.0.99", "dnsmasq-tunnel.out");
  if (!dnsmasq_.started() || !tunnelDnsmasq_.started()) error_ = "cannot start dnsmasq";
}

Lab::~Lab() {
  // The children are stopped explicitly because members are destroyed only after this body, and a
  // namespace lives on while a process is still inside it.
  vtpd_ = Process();
  dnsmasq_ = Process();
  tunnelDnsmasq_ = Process();
  for (const auto& ns : {clientNs_, serverNs_}) {
    if (!ns.empty()) (void)sh(ip, {"netns", "del", ns});
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Lab::startServer(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {ip,
                                   "netns",
                                   "exec",
                                   serverNs_,
                                   (buildDir() / "tools" / "vtpd" / "vtpd").string(),
                                   "--listen",
                                   "203.0.113.10:443",
                                   "--cert",
                                   (dir_ / "certs" / "server.pem").string(),
                                   "--key",
                                   (dir_ / "certs" / "server.key").string(),
                                   "--users",
                                   (dir_ / "users").string(),
                                   "--sink",
                                   "tun",
                                   "--dns",
                                   "10.77.0.1",
                                   "--record-dir",
                                   recordDir().string(),
                                   "--log",
                                   (dir_ / "vtpd.log").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The new server is spawned before the assignment ends an earlier one, and both would want the
  // same address and port, so call stopServer before starting again.
  vtpd_ = Process(argv, dir_ / "vtpd.out");
  return vtpd_.started() && serverListens(443);
}

bool Lab::serverListens(int port) {
  return testing::eventually(
      [&] {
        // With the header switched off, ss prints nothing until a socket listens on the port. A
        // failed command also reads as empty and is simply tried again.
        return !server({"/bin/ss", "-Htln", "sport = :" + std::to_string(port)}).empty();
      },
      10s, 50ms);
}

Process Lab::serverProcess(const std::vector<std::string>& cmd, const std::string& outputName) {
  std::vector<std::string> argv = {ip, "netns", "exec", serverNs_};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return Process(argv, dir_ / outputName);
}

Process Lab::startUpdateHost(const fs::path& dir) {
  // The folders and the configuration have to be in place before nginx starts, as it reads them at
  // startup.
  fs::create_directories(dir / "www" / "download");
  std::ofstream(dir / "nginx.conf") << veltrune::testing::UpdateHost::config(
      dir, "203.0.113.10", 8443, (dir_ / "certs" / "server.pem").string(),
      (dir_ / "certs" / "server.key").string(), "");
  return serverProcess({"/usr/sbin/nginx", "-p", dir.string(), "-e", (dir / "error.log").string(),
                        "-c", (dir / "nginx.conf").string()},
                       "nginx.out");
}

void Lab::stopServer(int sig) {
  vtpd_.signal(sig);
  // A server that ignores the signal for five seconds is killed by the assignment.
  if (!vtpd_.wait(5000ms)) vtpd_ = Process();
}

std::vector<std::string> Lab::clientArgv(const std::vector<std::string>& programArgs) {
  // The lab's files stand in for the machine's; then the program replaces the shell.
  std::string script =
      "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /run && "
      "mount --bind \"$3\" /var/lib && shift 3";
  std::vector<std::string> binds;
  for (const auto& [source, target] : clientBinds_) {
    script += " && mount --bind \"$1\" \"$2\" && shift 2";
    binds.insert(binds.end(), {source, target});
  }
  // With exec the program takes over the shell's process id, so signals sent through Process, and
  // the id it reports, concern the program itself.
  script += " && exec \"$@\"";
  std::vector<std::string> argv = {ip,
                                   "netns",
                                   "exec",
                                   clientNs_,
                                   "/usr/bin/unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh",
                                   resolvConf().string(),
                                   (dir_ / "client-run").string(),
                                   (dir_ / "client-lib").string()};
  argv.insert(argv.end(), binds.begin(), binds.end());
  argv.insert(argv.end(), programArgs.begin(), programArgs.end());
  return argv;
}

// Affects only programs started afterwards. The target must already exist, because a bind mount
// does not create it.
void Lab::bindInClient(const fs::path& source, const std::string& target) {
  clientBinds_.emplace_back(source.string(), target);
}

Process Lab::clientProcess(const std::vector<std::string>& argv, const std::string& outputName) {
  return Process(clientArgv(argv), dir_ / outputName);
}

std::vector<std::string> Lab::serviceArgs(const std::vector<std::string>& args) {
  // SSL_CERT_FILE points certificate checks at the lab's own authority, which the server's test
  // certificate needs.
  std::vector<std::string> out = {"/usr/bin/env",
                                  "SSL_CERT_FILE=" + (dir_ / "certs" / "ca.pem").string(),
                                  (buildDir() / "service" / "veltrune-service").string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Process Lab::startConsole(const std::vector<std::string>& extra, const std::string& password) {
  ++consoleRuns_;
  fs::path pass = dir_ / "password";
  // The temporary stream closes at the end of the statement, so the password is fully on disk
  // before the console starts.
  std::ofstream(pass) << password << "\n";
  std::vector<std::string> args = {"--console",   "--server", "vpn.test.veltrune",
                                   "--user",      "alice",    "--pass-file",
                                   pass.string(), "--log",    (dir_ / "console.log").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // Standard output goes to a numbered file for this run, while the log path is the same for all
  // runs.
  return Process(clientArgv(serviceArgs(args)),
                 dir_ / ("console-" + std::to_string(consoleRuns_) + ".out"));
}

Process Lab::startDaemon(const fs::path& devDir) {
  ++daemonRuns_;
  return Process(clientArgv(serviceArgs({"--daemon", "--dev", devDir.string()})),
                 dir_ / ("daemon-" + std::to_string(daemonRuns_) + ".out"));
}

std::string Lab::clientProgram(const std::vector<std::string>& argv) {
  auto all = clientArgv(argv);
  std::vector<std::string> rest(all.begin() + 1, all.end());
  // Returns the output even when the program fails, so tests can read its error text; client()
  // gives an empty string in that case.
  return sh(all[0], rest).output;
}

std::string Lab::clientService(const std::vector<std::string>& args) {
  return clientProgram(serviceArgs(args));
}

std::string Lab::client(const std::vector<std::string>& cmd) {
  std::vector<std::string> args = {"netns", "exec", clientNs_};
  args.insert(args.end(), cmd.begin(), cmd.end());
  // Enters the network namespace only, without the lab's bind mounts, so file paths here do not
  // lead to the lab's copies.
  auto r = sh(ip, args);
  return r.result ? r.output : std::string();
}

bool Lab::clientOk(const std::vector<std::string>& cmd) {
  std::vector<std::string> args = {"netns", "exec", clientNs_};
  args.insert(args.end(), cmd.begin(), cmd.end());
  return sh(ip, args).result.has_value();
}

std::string Lab::server(const std::vector<std::string>& cmd) {
  std::vector<std::string> args = {"netns", "exec", serverNs_};
  args.insert(args.end(), cmd.begin(), cmd.end());
  auto r = sh(ip, args);
  return r.result ? r.output : std::string();
}

int Lab::countLog(const std::string& text) {
  std::istringstream in(consoleLog());
  int n = 0;
  constexpr std::size_t timePrefix = 24;  // "2026-03-01 09:05:07.042 "
  for (std::string line; std::getline(in, line);) {
    // The text must begin right after the time stamp, so a mention later in a message does not
    // count. The length test comes first because compare throws when its start lies past the end
    // of the line.
    n += line.size() > timePrefix && line.compare(timePrefix, text.size(), text) == 0;
  }
  return n;
}

// The count covers the whole log, not just new lines: to wait for a second occurrence, pass 2.
bool Lab::waitLog(const std::string& text, std::chrono::seconds limit, int count) {
  return testing::eventually([&] { return countLog(text) >= count; }, limit, 50ms);
}

std::string Lab::consoleLog() { return readFile(dir_ / "console.log"); }
std::string Lab::consoleOutput() {
  return readFile(dir_ / ("console-" + std::to_string(consoleRuns_) + ".out"));
}
std::string Lab::serverLog() { return readFile(dir_ / "vtpd.log"); }

}  // namespace veltrune::e2e

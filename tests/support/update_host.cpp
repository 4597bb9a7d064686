/*
 * Runs an nginx child process that serves a temporary folder over TLS and reads its logs back for
 * a test. start() creates the folder, writes what config() returns, forks nginx and tries the port
 * until a connection is accepted. After that put() fills the served www folder, while accessLog(),
 * requests() and errorLog() read the files nginx writes beside it. The object owns the process and
 * the folder, and its destructor ends the first before it removes the second; a start() that fails
 * after creating them relies on the same cleanup.
 */
#include "tests/support/update_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_certs.h"

namespace veltrune::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a log that does not exist yet looks
// like one without lines.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port that was free a moment ago on address.
int freePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind lets the kernel choose a port and getsockname reads the choice back.
  // The socket is closed before the number is returned, so nothing reserves it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A plain TCP connect: true means that something listens there, without a TLS handshake or a
// request.
bool accepts(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string UpdateHost::config(const std::filesystem::path& dir, const std::string& address,
                               int port, const std::string& certFile, const std::string& keyFile,
                               const std::string& extra) {
  const std::string d = dir.string();
  std::ostringstream c;
  // With "daemon off" nginx stays in the forked process, so the pid from fork is the one to signal
  // and wait for.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
    << "error_log " << d << "/error.log info;\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    << "  log_format veltrune '$request_method $uri $status ua=$http_user_agent "
       "cc=$http_cache_control';\n"
    << "  access_log " << d << "/access.log veltrune;\n";
  // nginx creates these folders when it starts, and its built-in paths may not be writable for the
  // test's user. "proxy" becomes "proxy_temp_path <d>/tmp-proxy;".
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c << "  " << t << "_temp_path " << d << "/tmp-" << t << ";\n";
  }
  c << "  types { application/json json; application/octet-stream deb pkg; }\n"
    << "  default_type application/octet-stream;\n"
    << "  server {\n"
    << "    listen " << address << ":" << port << " ssl;\n"
    << "    ssl_certificate " << certFile << ";\n"
    << "    ssl_certificate_key " << keyFile << ";\n"
    << "    root " << d << "/www;\n"
    << extra << "\n"
    << "  }\n}\n";
  return c.str();
}

Expected<std::unique_ptr<UpdateHost>> UpdateHost::start(Options opts) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) return fail("/usr/sbin/nginx is not installed");
  auto certs = TestCerts::get();
  if (!certs) return std::unexpected(certs.error());

  std::unique_ptr<UpdateHost> h(new UpdateHost());
  // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrune-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  h->dir_ = pattern;
  h->root_ = h->dir_ / "www";
  h->address_ = opts.address;
  std::filesystem::create_directories(h->root_ / "download");

  // The port may be taken between choosing and listening: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    h->port_ = freePort(opts.address);
    const auto conf = h->dir_ / "nginx.conf";
    // The temporary stream closes at the end of the statement, so the configuration is complete on
    // disk before nginx is forked.
    std::ofstream(conf) << config(h->dir_, opts.address, h->port_, certs->certFile(opts.cert),
                                  certs->keyFile(opts.cert), opts.extra);
    const std::string d = h->dir_.string(), confPath = conf.string(), err = d + "/error.log";
    const char* argv[] = {"/usr/sbin/nginx", "-p", d.c_str(),        "-e",
                          err.c_str(),       "-c", confPath.c_str(), nullptr};
    pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execv(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    h->pid_ = pid;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each attempt has 10 seconds, so five attempts that hang take about 50 seconds before start()
    // gives up.
    while (std::chrono::steady_clock::now() < end) {
      if (accepts(opts.address, h->port_)) return h;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it ended: port taken, or worse
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (h->pid_ > 0) ::kill(h->pid_, SIGKILL), ::waitpid(h->pid_, nullptr, 0);
    // -1 tells the destructor that there is no process left to end.
    h->pid_ = -1;
  }
  return fail("nginx did not start: " + h->errorLog());
}

Expected<std::unique_ptr<UpdateHost>> UpdateHost::start() { return start(Options{}); }

UpdateHost::~UpdateHost() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string UpdateHost::baseUrl() const { return "https://" + hostPort(); }
std::string UpdateHost::hostPort() const { return address_ + ":" + std::to_string(port_); }

// relPath must not begin with "/": an absolute right-hand side would replace root_ in the join. An
// existing file is overwritten.
void UpdateHost::put(const std::string& relPath, const std::string& content) const {
  auto p = root_ / relPath;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> UpdateHost::accessLog() const {
  // nginx writes a request's line only after the client has its whole answer, so a test that
  // reads the log right after a request can be a line short: wait until the log has stopped
  // growing for a moment (at most a few seconds).
  const auto path = dir_ / "access.log";
  std::string text = readAll(path);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A finished log costs about 300 ms of waiting. Each change restarts that quiet time, and a log
  // still growing after 3 seconds is taken as it stands.
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string now = readAll(path);
    if (now != text) {
      text = std::move(now);
      quietSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quietSince >= std::chrono::milliseconds(300)) {
      break;
    }
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A prefix also matches longer paths: "GET /a" counts "GET /ab" too. An empty prefix counts all
// lines.
int UpdateHost::requests(const std::string& prefix) const {
  int n = 0;
  for (const auto& line : accessLog()) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

std::string UpdateHost::errorLog() const { return readAll(dir_ / "error.log"); }

}  // namespace veltrune::testing

/*
 * Accepts TLS connections, runs a Session for each one it adopts and decides what the handshake
 * gets. create() does the steps that can fail, so a Server object exists only with a bound socket;
 * start() then begins accepting. A session hands in its request through recordRequest and admit,
 * and established() makes it visible to the control side. A password login stores a grant under
 * its token, which a later bearer request uses to get the same user and address back. stop() ends
 * the accept thread before the sessions, so the list can no longer grow.
 */
#include "tools/vtpd/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/sockets.h"
#include "service/log/log.h"
#include "tools/vtpd/blocking.h"
#include "tools/vtpd/session.h"

namespace vtpd {

using veltrune::fail;
using veltrune::Logf;

namespace {

veltrune::Expected<sockaddr_in> parseListen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("--listen: expected ADDR:PORT, got " + text);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return fail("--listen: not an IPv4 address: " + text.substr(0, colon));
  }
  uint16_t port = 0;
  auto p = std::string_view(text).substr(colon + 1);
  // The uint16_t target makes from_chars reject 65536 as out of range, and trailing characters
  // fail the end check. Port 0 passes and lets the system choose.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) return fail("--listen: bad port " + text);
  sa.sin_port = htons(port);
  return sa;
}

// Turns 16 random bytes into 32 hex digits. A failed generator ends the program rather than
// yielding a predictable token.
std::string randomToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) veltrune::fatal("vtpd: no random bytes for a token");
  std::string t;
  for (uint8_t x : b) t += fmt::format("{:02x}", x);
  return t;
}

// Writes path whole or not at all, so readers never see half a file.
void writeFileAtomically(const std::filesystem::path& path, const std::string& data) {
  auto tmp = path;
  // The temporary file lies beside the target, so the rename stays within one directory and
  // replaces the old file in one step.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << data;
    if (!out) {
      Logf("writing {}: failed", tmp.string());
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) Logf("writing {}: {}", path.string(), ec.message());
}

}  // namespace

veltrune::Expected<std::unique_ptr<Server>> Server::create(ServerOptions opts) {
  auto tls = TlsContext::load(opts.certFile, opts.keyFile);
  if (!tls) return std::unexpected(tls.error());
  Users users;
  if (!opts.usersFile.empty()) {
    auto u = Users::load(opts.usersFile);
    if (!u) return std::unexpected(u.error());
    users = std::move(*u);
  }
  auto pool = AddressPool::create(opts.pool);
  if (!pool) return std::unexpected(pool.error());
  auto sa = parseListen(opts.listen);
  if (!sa) return std::unexpected(sa.error());
  if (!opts.recordDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opts.recordDir, ec);
    if (ec) return fail("--record-dir " + opts.recordDir + ": " + ec.message());
  }

  veltrune::UniqueFd listener(veltrune::openSocket(AF_INET, SOCK_STREAM, 0));
  if (!listener || !makeBlocking(listener.get())) {
    return fail(std::string("socket: ") + std::strerror(errno));
  }
  int one = 1;
  // Lets a restarted server bind its port again while old connections still linger in TIME_WAIT.
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) < 0 ||
      ::listen(listener.get(), 64) < 0) {
    return fail(std::string("listen on ") + opts.listen + ": " + std::strerror(errno));
  }
  // Reads the address back from the socket, because with port 0 the real port is known only after
  // the bind.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
  return std::unique_ptr<Server>(new Server(std::move(opts), std::move(*tls), std::move(users),
                                            std::move(*pool), std::move(listener), text,
                                            ntohs(bound.sin_port)));
}

// The policy is copied from the member opts_, not from the parameter, which has been moved from by
// then. This relies on opts_ being declared before policy_ in the class.
Server::Server(ServerOptions opts, std::shared_ptr<TlsContext> tls, Users users, AddressPool pool,
               veltrune::UniqueFd listenFd, std::string address, uint16_t port)
    : opts_(std::move(opts)),
      tls_(std::move(tls)),
      users_(std::move(users)),
      listenFd_(std::move(listenFd)),
      address_(std::move(address)),
      port_(port),
      pool_(std::move(pool)),
      policy_(opts_.policy) {}

Server::~Server() { stop(); }

void Server::start() {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Server::stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit stop(), returns here at once.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes the blocked accept.
  ::shutdown(listenFd_.get(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    // Works on a copy because session threads take mu_ in admit() and recordRequest(); joining
    // them with the lock held could deadlock.
    all = all_;
  }
  // All sessions are told to stop before the first join, so they wind down side by side instead of
  // one after another.
  for (auto& s : all) s->stop();
  for (auto& s : all) s->join();
}

void Server::acceptLoop() {
  for (;;) {
    veltrune::UniqueFd fd(veltrune::acceptSocket(listenFd_.get()));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mu_);
      if (!stopping_) Logf("accept: {}", std::strerror(errno));
      return;
    }
    // Clearing out ended sessions here ties the cleanup to new connections, with no timer or extra
    // thread.
    reap();
    auto conn = TlsConn::adopt(tls_, std::move(fd));
    if (!conn) {
      Logf("accept: {}", conn.error());
      continue;
    }
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      // A connection that arrives during shutdown is dropped before it becomes a session.
      if (stopping_) return;
      s = std::make_shared<Session>(nextId_++, std::move(*conn), *this);
      all_.push_back(s);
    }
    s->start();
  }
}

// Removes the finished sessions from the list under the lock and joins them after releasing it.
// Established sessions stay listed even once they have ended, so control commands can still look
// them up.
void Server::reap() {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard lock(mu_);
    std::erase_if(all_, [&](const std::shared_ptr<Session>& s) {
      if (s->isEstablished() || !s->hasEnded()) return false;
      done.push_back(s);
      return true;
    });
  }
  for (auto& s : done) s->join();
}

void Server::recordRequest(const std::string& raw) {
  int n;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(raw);
    // The number is fixed under the lock, so it matches the request's place in the list: the first
    // one goes to request-0001.http. The file is written after the lock is released.
    n = static_cast<int>(requests_.size());
  }
  if (!opts_.recordDir.empty()) {
    writeFileAtomically(
        std::filesystem::path(opts_.recordDir) / fmt::format("request-{:04}.http", n), raw);
  }
}

// The caller must hold mu_, which guards the counter; locking it again here would deadlock.
Refusal Server::refuse(int status, std::string code, std::string error) {
  ++refused_;
  Refusal r;
  r.status = status;
  r.error = {std::move(code), std::move(error), 0};
  return r;
}

Decision Server::admit(const UpgradeRequest& req) {
  std::lock_guard lock(mu_);
  // The order of these checks matters: the silent scenario holds even malformed requests, and a
  // malformed request gets its 400 without using up the refusal count.
  if (policy_.scenario == Scenario::Silent) return Hold{};
  if (!req.isTunnelUpgrade()) return refuse(400, "bad_request", "bad request");
  if (policy_.refusal && policy_.refuseCount != 0) {
    // A count of 2 refuses two upgrades and then, at 0, lets requests through to the credential
    // check. A negative count is not decremented and refuses without limit.
    if (policy_.refuseCount > 0) --policy_.refuseCount;
    ++refused_;
    return *policy_.refusal;
  }

  auto cred = req.credential();
  Admission a;
  std::string ip;
  switch (cred.kind) {
    case Credential::Bearer: {
      // The grant stays in the table after use, so the same token can be presented again and is
      // sent back unchanged as the session.
      auto it = tokens_.find(cred.token);
      if (policy_.refuseTokens || it == tokens_.end()) {
        return refuse(401, "token", "เซสชันหมดอายุ");
      }
      a.user = it->second.user;
      ip = it->second.ip;
      a.config.session = cred.token;
      break;
    }
    case Credential::Basic:
      if (!users_.check(cred.user, cred.password)) {
        return refuse(401, "auth", "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง");
      }
      a.user = cred.user;
      ip = opts_.ip ? *opts_.ip : pool_.next();
      a.config.session = opts_.sessionToken ? *opts_.sessionToken : randomToken();
      // With a fixed session token, a later login overwrites the earlier grant, and the token then
      // stands for the newest user and address.
      tokens_[a.config.session] = {a.user, ip};
      break;
    case Credential::None:
      return refuse(401, "auth", "ต้องเข้าสู่ระบบ");
  }

  vtp::Config& c = a.config;
  // The account option changes only the name sent to the client; the grant and the admission keep
  // the login name.
  c.user = opts_.account ? *opts_.account : a.user;
  c.ip = ip;
  c.prefix = opts_.prefix ? *opts_.prefix : pool_.prefixLen();
  c.gateway = opts_.gateway ? *opts_.gateway : pool_.gateway();
  c.dns = opts_.dns;
  c.mtu = opts_.mtu;
  c.routes = opts_.routes;
  c.keepalive = opts_.keepalive;
  c.timeout = opts_.timeout;
  c.server = opts_.serverName;
  a.scenario = policy_.scenario;
  return a;
}

void Server::established(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  established_.push_back(s);
}

HandshakePolicy Server::policy() {
  std::lock_guard lock(mu_);
  return policy_;
}

void Server::setPolicy(const HandshakePolicy& p) {
  std::lock_guard lock(mu_);
  policy_ = p;
}

std::shared_ptr<Session> Server::session(int id) {
  std::lock_guard lock(mu_);
  if (established_.empty()) return nullptr;
  // Id 0 is free to mean the newest because real ids start at 1. Newest goes by when the session
  // was established, not by its id.
  if (id == 0) return established_.back();
  for (auto& s : established_) {
    if (s->id() == id) return s;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Session>> Server::sessions() {
  std::lock_guard lock(mu_);
  return established_;
}

int Server::establishedCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(established_.size());
}

int Server::refusedCount() {
  std::lock_guard lock(mu_);
  return refused_;
}

std::vector<std::string> Server::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t Server::requestCount() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace vtpd

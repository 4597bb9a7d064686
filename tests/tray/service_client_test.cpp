/*
 * Checks the service client against real Unix sockets. A server object listens first, then its
 * thread takes one connection, collects the request line and runs a script that answers, stalls or
 * closes; the test makes the call meanwhile and compares the reply with the script. Service::call
 * finds the server through an environment variable set during static initialisation, while callAt
 * is given the path. Success and socket path rules are checked without a connection.
 */
#include "tray/service/service_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace veltrune::tray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vt-tray-XXXXXX").string();
  // mkdtemp replaces the six X's inside the buffer, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The variable must be in place before the first call of socketPath(), which caches it.
const fs::path envSocket = [] {
  fs::path p = makeTempDir() / "ctl.sock";
  ::setenv("VELTRUNE_SOCKET", p.c_str(), 1);
  return p;
}();

// Serves one connection at path: reads the request line, then runs script on the socket.
// The connection stays open until the server is destroyed, so a silent script is a service
// that accepted and never answers.
class OneShotServer {
 public:
  using Script = std::function<void(int fd)>;

  // Listens before the thread starts, so a client may connect as soon as the constructor returns:
  // the backlog holds it until accept. The path is copied without a bound and must be shorter than
  // sun_path (108 bytes on Linux); the zeroed addr supplies the terminator.
  OneShotServer(const std::string& path, Script script) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen at " << path;
      return;
    }
    thread_ = std::thread([this, script] {
      conn_ = ::accept(listener_, nullptr, nullptr);
      if (conn_ < 0) return;
      char c;
      while (::read(conn_, &c, 1) == 1) {
        request_ += c;
        if (c == '\n') break;
      }
      script(conn_);
    });
  }
  // Shutting the listener down wakes a thread still waiting in accept, as when no client ever
  // came; otherwise the join would hang. The thread sets conn_, so it is closed only after the
  // join.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  // The bytes the client sent; read after the call returned.
  const std::string& request() const { return request_; }

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
  std::string request_;
  std::thread thread_;
};

// MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with SIGPIPE.
void send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

TEST(ServiceCall, RepliesAreDecodedOnlyWhenTheyAreWholeObjects) {
  // Valid JSON with its line feed, but the pad alone is 1,572,864 bytes against a limit of
  // 1,048,576: only the size can make the call refuse it.
  std::string big = "{\"ok\":true,\"pad\":\"" + std::string(1536 * 1024, 'x') + "\"}\n";
  struct Case {
    const char* name;
    OneShotServer::Script script;
    bool decoded;
  } cases[] = {
      {"pieces until the line feed",
       [](int fd) {
         send(fd, "{\"ok\":tr");
         std::this_thread::sleep_for(20ms);
         send(fd, "ue,\"state\":\"conn");
         std::this_thread::sleep_for(20ms);
         send(fd, "ected\"}\n");
       },
       true},
      {"no line feed, then close",
       [](int fd) {
         send(fd, "{\"ok\":true,\"state\":\"connected\"}");
         ::shutdown(fd, SHUT_WR);
       },
       true},
      {"an array", [](int fd) { send(fd, "[1,2]\n"); }, false},
      {"an empty reply", [](int fd) { ::shutdown(fd, SHUT_WR); }, false},
      {"a line cut short", [](int fd) { send(fd, "{\"ok\":tr\n"); }, false},
      {"more than 1 MiB", [&big](int fd) { send(fd, big); }, false},
      {"no answer at all", [](int) {}, false},
  };
  for (auto& c : cases) {
    OneShotServer server(envSocket, c.script);
    auto started = std::chrono::steady_clock::now();
    auto reply = Service::call({{"cmd", "status"}, {"ui", "hidden"}}, 300ms);
    // The silent script ends only through the 300 ms timeout; 2 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    EXPECT_EQ(server.request(), "{\"cmd\":\"status\",\"ui\":\"hidden\"}\n") << c.name;
    ASSERT_EQ(reply.has_value(), c.decoded) << c.name;
    if (c.decoded) {
      EXPECT_TRUE(Service::succeeded(*reply)) << c.name;
      EXPECT_EQ((*reply)["state"], "connected") << c.name;
    }
  }
}

TEST(ServiceCall, NoServiceGivesNothing) {
  EXPECT_FALSE(Service::callAt((makeTempDir() / "none.sock").string(), {{"cmd", "status"}}));
  // Text that is not UTF-8 cannot be encoded, so nothing is sent.
  OneShotServer server(envSocket, [](int fd) { send(fd, "{\"ok\":true}\n"); });
  // The server would answer ok, so the missing result comes from the encoding, and no exception
  // may leave the call.
  EXPECT_FALSE(Service::call({{"cmd", "connect"}, {"password", "\xff\xfe"}}, 300ms));
}

TEST(ServiceCall, LongPathsAreCutTo103Bytes) {
  fs::path dir = makeTempDir();
  // Joining with an empty name adds the trailing separator, so the filler becomes a file name
  // inside dir. With a folder of 19 bytes, the separator makes 20 and 83 letters follow.
  std::string exact = (dir / "").string();
  exact += std::string(103 - exact.size(), 's');
  ASSERT_EQ(exact.size(), 103u);
  OneShotServer server(exact, [](int fd) { send(fd, "{\"ok\":true}\n"); });
  // This path has 112 bytes; the server is reached only if the client keeps exactly the first 103.
  auto reply = Service::callAt(exact + "-and-more", {{"cmd", "disconnect"}}, 300ms);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(Service::succeeded(*reply));
}

TEST(ServiceCall, SocketPathFollowsTheEnvironment) {
  EXPECT_EQ(Service::socketPath(), envSocket.string());
  EXPECT_EQ(Service::socketPathFor(nullptr), "/var/run/veltrune.sock");
  EXPECT_EQ(Service::socketPathFor(""), "");
}

// The key matches in either case, but the value must be a JSON boolean: 1 and "true" do not count.
TEST(ServiceCall, SuccessNeedsTheBooleanTrue) {
  struct Case {
    const char* reply;
    bool ok;
  } cases[] = {
      {R"({"ok":true})", true}, {R"({"OK":true})", true},   {R"({"ok":"true"})", false},
      {R"({"ok":1})", false},   {R"({"ok":false})", false}, {R"({"error":"x"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Service::succeeded(json::parse(c.reply)), c.ok) << c.reply;
}

}  // namespace
}  // namespace veltrune::tray

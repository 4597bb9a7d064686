// The control socket's transport with a handler that echoes what it was given: framing, the
// deadline, the line cap, the connection cap and the socket file.
#include "service/daemon/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/daemon/socket_client.h"
#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using testing::SocketClient;
using testing::TempDir;

class Transport : public ::testing::Test {
 protected:
  // Replies "got <request without its line feed>"; "empty" for an empty request.
  void serve(ControlSocketLimits limits = {}) {
    auto s = ControlSocket::serve(
        path,
        [this](std::span<const char> line) {
          ++handled;
          std::string text(line.begin(), line.end());
          if (!text.empty() && text.back() == '\n') text.pop_back();
          return text.empty() ? std::string("empty") : "got " + text;
        },
        limits);
    ASSERT_TRUE(s) << s.error().text();
    sock = std::move(*s);
  }

  TempDir dir;
  std::string path = (dir.path() / "test.sock").string();
  std::atomic<int> handled{0};
  std::unique_ptr<ControlSocket> sock;
};

TEST_F(Transport, OneLineInOneLineOutThenClosed) {
  serve();
  SocketClient c(path);
  // Only the first line is the request; anything after it is ignored.
  ASSERT_TRUE(c.send("{\"a\":1}\nsecond\n"));
  EXPECT_EQ(c.readReply(), "got {\"a\":1}\n");
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_EQ(handled, 1);
}

TEST_F(Transport, ARequestInPiecesOrEndedByAHalfClose) {
  serve();
  {
    SocketClient c(path);
    c.send("{\"cmd\":");
    std::this_thread::sleep_for(20ms);
    c.send("\"status\"}\n");
    EXPECT_EQ(c.readReply(), "got {\"cmd\":\"status\"}\n");
  }
  EXPECT_EQ(testing::exchange(path, "no line feed", /*halfClose=*/true), "got no line feed\n");
}

TEST_F(Transport, AClientThatSendsNothingIsDroppedAtTheDeadline) {
  serve({.deadline = 200ms});
  SocketClient silent(path);
  SocketClient halfClosed(path);
  halfClosed.halfClose();
  EXPECT_EQ(silent.readReply(5s), "");
  EXPECT_TRUE(silent.closedWithin(0ms));
  EXPECT_EQ(halfClosed.readReply(5s), "");
  EXPECT_EQ(handled, 0);
}

TEST_F(Transport, AnOverLongLineIsAnsweredAsAnEmptyOneAndClosed) {
  serve({.maxLine = 1000});
  // Exactly at the cap is still a request.
  std::string atCap(1000, 'x');
  EXPECT_EQ(testing::exchange(path, atCap + "\n"), "got " + atCap + "\n");

  SocketClient c(path);
  // A valid request followed by blanks: the line is what counts, not what it starts with.
  std::thread writer([&] { c.send("{\"cmd\":\"status\"}" + std::string(100'000, ' ') + "\n"); });
  EXPECT_EQ(c.readReply(), "empty\n");
  EXPECT_TRUE(c.closedWithin(2s));
  writer.join();
}

TEST_F(Transport, IdleConnectionsBeyondTheCapCloseTheQuietestAndDoNotDelayOthers) {
  serve({.maxConnections = 8});
  std::vector<std::unique_ptr<SocketClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<SocketClient>(path));
    // The first has been quiet the longest once the others have said something.
    if (i > 0) idle.back()->send("{");
  }
  std::this_thread::sleep_for(50ms);
  SocketClient ninth(path);
  EXPECT_TRUE(idle[0]->closedWithin(5s));
  EXPECT_FALSE(idle[1]->closedWithin(50ms));
  EXPECT_EQ(testing::exchange(path, "ping\n"), "got ping\n");
}

TEST_F(Transport, RequestsAreServedInParallelWhileOneHandlerWaits) {
  OneShot release;
  auto s = ControlSocket::serve(path, [&](std::span<const char> line) {
    if (std::string(line.begin(), line.end()) == "slow\n") waitFor(realClock(), release);
    return std::string("done");
  });
  ASSERT_TRUE(s);
  SocketClient slow(path);
  slow.send("slow\n");
  EXPECT_EQ(testing::exchange(path, "fast\n"), "done\n");
  release.set();
  EXPECT_EQ(slow.readReply(), "done\n");
}

TEST_F(Transport, TheSocketReplacesAnOldFileAndIsOpenToEveryone) {
  std::ofstream(path) << "stale";
  serve();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  sock.reset();
  EXPECT_TRUE(std::filesystem::exists(path));  // its owner removes it
}

TEST_F(Transport, AFolderThatDoesNotExistIsAnError) {
  auto s = ControlSocket::serve((dir.path() / "missing" / "x.sock").string(),
                                [](std::span<const char>) { return std::string(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "listen unix " + (dir.path() / "missing" / "x.sock").string() +
                                  ": bind: No such file or directory");
}

TEST_F(Transport, ASetUpThatFailsAfterTheBindLeavesNoFile) {
  // Room for exactly one more descriptor: the socket is made and bound, then the pipe fails.
  int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto s = ControlSocket::serve(path, [](std::span<const char>) { return std::string(); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "pipe: Too many open files");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

}  // namespace
}  // namespace veltrune

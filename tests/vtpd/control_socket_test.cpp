// vtpd's control socket on its own, with a handler that counts: the file is the owner's alone,
// and destroying the socket cuts off the clients still connected, so no client thread runs the
// handler (or touches the socket object) afterwards.
#include "tools/vtpd/control_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "tests/daemon/socket_client.h"
#include "tests/support/temp_dir.h"

namespace vtpd {
namespace {

using namespace std::chrono_literals;
using veltrune::testing::SocketClient;
using veltrune::testing::TempDir;

TEST(VtpdControlSocket, OwnerOnlyFileAndConnectedClientsCutOffWhenDestroyed) {
  TempDir dir;
  const std::string path = (dir.path() / "vtpd.sock").string();
  // Freed right after the socket, as vtpd's control object may be.
  auto calls = std::make_unique<std::atomic<int>>(0);
  auto sock = ControlSocket::listen(path, [counter = calls.get()](std::string_view line) {
    return std::string(line) + " " + std::to_string(++*counter);
  });
  ASSERT_TRUE(sock) << sock.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SocketClient idle(path), busy(path);
  ASSERT_TRUE(busy.send("ping\n"));
  ASSERT_EQ(busy.readReply(), "ping 1\n");
  ASSERT_GE(idle.fd(), 0);

  sock->reset();
  calls.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  // Both connections are closed; a command sent now reaches no thread.
  EXPECT_TRUE(idle.closedWithin(5s));
  busy.send("ping\n");
  EXPECT_EQ(busy.readReply(2s), "");
  EXPECT_TRUE(busy.closedWithin(0ms));
}

}  // namespace
}  // namespace vtpd

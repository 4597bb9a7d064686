#include "service/net/darwin/tun_darwin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace veltrune {
namespace {

// A datagram socket pair stands in for the utun control socket: the device gets one end, the
// test plays the kernel on the other.
class UtunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    kernel_ = fds[1];
    auto dev = utun::adopt(UniqueFd(fds[0]), "utun9");
    ASSERT_TRUE(dev) << dev.error().text();
    devFd_ = fds[0];
    dev_ = std::move(*dev);
  }
  void TearDown() override { ::close(kernel_); }

  int kernel_ = -1;
  int devFd_ = -1;
  std::unique_ptr<utun> dev_;
};

TEST_F(UtunTest, PacketsCrossBehindTheFamilyHeader) {
  EXPECT_EQ(dev_->Name(), "utun9");
  int fdFlags = ::fcntl(devFd_, F_GETFD);
  EXPECT_TRUE(fdFlags & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(devFd_, F_GETFL) & O_NONBLOCK);

  std::vector<uint8_t> out = {9, 9, 9, 9, 0x45, 0, 0, 20};
  auto n = dev_->Write(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  uint8_t got[16];
  ASSERT_EQ(::read(kernel_, got, sizeof got), 8);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 8), (std::vector<uint8_t>{0, 0, 0, 2, 0x45, 0, 0, 20}));

  // Read hands over the whole datagram, header included, unchecked.
  std::thread kernel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let Read wait first
    uint8_t in[] = {0, 0, 0, 30, 0x60, 1, 2};
    ASSERT_EQ(::write(kernel_, in, sizeof in), 7);
  });
  uint8_t buf[2052];
  auto r = dev_->Read(buf);
  kernel.join();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(*r, 7u);
  EXPECT_EQ(buf[3], 30);
  EXPECT_EQ(buf[6], 2);
}

TEST_F(UtunTest, CloseWakesABlockedReaderAndWriter) {
  Expected<std::size_t> readResult = 0, writeResult = 0;
  std::thread reader([&] {
    uint8_t buf[2052];
    readResult = dev_->Read(buf);
  });
  std::thread writer([&] {
    // Nobody reads the kernel side, so writes soon block on a full queue.
    std::vector<uint8_t> packet(1400, 0);
    for (;;) {
      writeResult = dev_->Write(packet);
      if (!writeResult) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(dev_->Close());
  reader.join();
  writer.join();
  ASSERT_FALSE(readResult);
  EXPECT_TRUE(readResult.error().is(ErrorKind::Closed));
  ASSERT_FALSE(writeResult);
  EXPECT_TRUE(writeResult.error().is(ErrorKind::Closed));

  EXPECT_EQ(::fcntl(devFd_, F_GETFD), -1) << "descriptor left open";
  auto again = dev_->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid argument");
  uint8_t buf[8];
  EXPECT_FALSE(dev_->Read(buf));
}

TEST(UtunConnectError, MissingPrivilegeHasItsOwnText) {
  EXPECT_EQ(utunConnectError(EPERM).text(), "ต้องใช้สิทธิ์ผู้ดูแลระบบ (root)");
  EXPECT_EQ(utunConnectError(ENOENT).text(), "connect utun control: No such file or directory");
}

}  // namespace
}  // namespace veltrune

// The test modes' password: read from --pass-file or typed on the terminal, without a copy
// left behind in freed memory. The secrets are long enough that the buffers must grow.
#include "service/cli/password.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/secure_wipe.h"
#include "tests/support/freed_heap_scan.h"

namespace veltrune {
namespace {

namespace fs = std::filesystem;

// A printable secret of n bytes that no other text of the test contains.
std::string secret(std::size_t n) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += letters[(i * 11 + i / 62) % 62];
  return s;
}

// Pieces of the secret that any copy of it, whole or in part, holds.
std::vector<std::string> needles(const std::string& s) {
  return {s.substr(0, 32), s.substr(s.size() / 2, 32)};
}

TEST(Password, FromAFileWithoutCopiesLeftBehind) {
  const std::string pass = secret(20000) + "  ";  // blanks at the end are kept
  const fs::path file = fs::temp_directory_path() / fmt::format("veltrune-pw-{}", ::getpid());
  std::ofstream(file, std::ios::binary) << pass << "\r\n\n";
  Options opts;
  opts.passFile = file.string();

  std::string got;
  int finds;
  {
    testing::FreedHeapScan scan(needles(pass));
    got = password(opts);
    finds = scan.finds();
  }
  fs::remove(file);
  EXPECT_EQ(got, pass);
  EXPECT_EQ(finds, 0);
  secureWipe(got);
}

// The prompt runs in a child whose controlling terminal is a pseudo-terminal, with echo
// already off; the child reports through its exit status.
TEST(Password, TypedOnTheTerminalWithoutCopiesLeftBehind) {
  const std::string pass = secret(2000);  // a terminal line holds up to 4095 bytes
  termios tio{};
  cfmakeraw(&tio);
  tio.c_lflag |= ICANON;  // line by line, as a terminal is
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tio.c_iflag |= ICRNL;
  tio.c_oflag |= OPOST | ONLCR;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, &tio, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string got;
    int finds;
    {
      testing::FreedHeapScan scan(needles(pass));
      got = password(Options{});
      finds = scan.finds();
    }
    std::_Exit(got != pass ? 3 : finds != 0 ? 4 : 0);
  }
  const std::string typed = pass + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  std::string shown;
  char buf[256];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_NE(WEXITSTATUS(ws), 3) << "the password read differs from the one typed";
  EXPECT_NE(WEXITSTATUS(ws), 4) << "a freed buffer held the password";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(shown.find(pass.substr(0, 32)), std::string::npos) << "the password was echoed";
  EXPECT_EQ(shown.rfind("Password: ", 0), 0u) << shown;
}

}  // namespace
}  // namespace veltrune

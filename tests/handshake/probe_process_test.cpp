// The probe mode as a process: veltrune-service --probe against the reference server.
//
// The probe reaches its server on port 443, so this test moves itself (and so the server and
// the probe it starts) into a network namespace of its own with nothing but a loopback, where
// 443 is free and no traffic can leave. Each probe also runs in a private mount namespace with
// an empty /var/lib, so the device identifier it writes does not stay on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_certs.h"
#include "tests/support/vtpd_process.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::VtpdProcess;

// Why the test cannot run here, or empty once this process is in a private network.
std::string enterPrivateNetwork() {
  // unshare moves the calling thread, and the children it forks afterwards inherit the namespace,
  // so this must happen before the server or a probe is started.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
  }
  // The loopback of a new network namespace starts out down. The socket carries no data; it is
  // just a handle for the interface ioctls.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that IFF_UP is added to them and the others survive. Each
  // step runs only if the one before it succeeded.
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  return up ? "" : std::string("cannot bring up the loopback: ") + std::strerror(errno);
}

// Without VELTRUNE_BUILD_DIR the path is relative, so the tests then have to be started from the
// directory that holds "build".
fs::path programPath() {
  const char* buildDir = std::getenv("VELTRUNE_BUILD_DIR");
  return fs::path(buildDir ? buildDir : "build") / "service" / "veltrune-service";
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops one final newline before looking for the last line: "a\nb\n" gives "b", while "b\n\n"
// gives an empty string. Text without a newline comes back whole.
std::string lastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

struct Outcome {
  // Stays -1 when no terminal could be opened, and is set to -1 when a signal ended the probe.
  int status = -1;
  std::string out, err;
  std::string terminal;  // what the probe wrote to its terminal, when it had one
};

class ProbeProcess : public ::testing::Test {
 protected:
  // Runs once for the suite, because the namespace belongs to the process and all tests share it.
  // The reason for a failure is kept so that each SetUp can skip with it.
  static void SetUpTestSuite() { whyNot_ = new std::string(enterPrivateNetwork()); }

  void SetUp() override {
    if (!whyNot_->empty()) GTEST_SKIP() << *whyNot_;
    ASSERT_TRUE(fs::exists(programPath())) << programPath() << " (set VELTRUNE_BUILD_DIR)";
    auto c = testing::TestCerts::get();
    ASSERT_TRUE(c) << c.error().text();
    c->trustTestCA();
    char tmpl[] = "/tmp/veltrune-probe-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and
    // dir_ can be set only afterwards.
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped or failed early, and then there is nothing to delete.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The port is fixed, and the old server is destroyed only when the new one is moved into srv_. A
  // test that starts a second server must therefore reset srv_ first, or both want port 443.
  void startServer(std::vector<std::string> args,
                   std::vector<std::string> users = {"alice:secret"}) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:443"});
    auto s = VtpdProcess::start({.users = std::move(users), .args = std::move(args)});
    ASSERT_TRUE(s) << s.error().text();
    srv_ = std::move(*s);
  }

  std::string passFile(const std::string& content) {
    auto p = dir_ / ("pass" + std::to_string(++files_));
    // The content is written byte for byte, as the tests depend on its exact line ends and blanks.
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // probe reads it.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Runs the probe with args; typed (when set) is entered on a terminal of its own once it
  // has switched echo off, otherwise it has no terminal at all.
  Outcome probe(const std::vector<std::string>& args, std::optional<std::string> typed = {}) {
    std::string program = programPath().string();
    std::vector<std::string> all = {program, "--probe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in "all", which must not change or go away before execv.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto outPath = dir_ / "out", errPath = dir_ / "err";
    // Output goes to files and not to pipes, so a probe that prints a lot cannot block while the
    // parent is waiting for it. The descriptors close on exec, but the copies made by dup2 do not
    // carry that flag and stay open.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int master = -1, slave = -1;
    if (typed && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};

    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      // Only a session leader can take a controlling terminal, hence setsid first. Without a typed
      // text, setsid alone leaves the probe detached from the terminal the tests were started on.
      if (slave >= 0 && ::ioctl(slave, TIOCSCTTY, 0) != 0) std::_Exit(120);
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) != 0) {
        // The mounts were made private before the tmpfs went on /var/lib, since a shared mount
        // would have spread to the parent's namespace. The codes 120, 121 and 127 tell a failed
        // terminal, mount or exec apart, and _Exit skips the exit handlers inherited from the test
        // process.
        std::_Exit(121);
      }
      ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(out), ::close(err), ::close(in);
    Outcome o;
    // The parent gives up its copy of the slave side before conversing; while it held one open,
    // the read on the master would not report that the probe had closed its terminal.
    if (typed) {
      ::close(slave);
      o.terminal = converse(master, *typed);
      ::close(master);
    }
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    o.out = readAll(outPath);
    o.err = readAll(errPath);
    return o;
  }

  // Types text on the terminal once echo is off, and returns all the terminal showed.
  static std::string converse(int master, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 20s;
    bool typed = false;
    std::string shown;
    while (std::chrono::steady_clock::now() < end) {
      termios t{};
      // The settings read through the master are those the probe changes on its side. Typing
      // before echo is off would put the password into the captured text and fail the test for the
      // wrong reason.
      if (!typed && ::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) {
        (void)::write(master, text.data(), text.size());
        typed = true;
      }
      pollfd p{master, POLLIN, 0};
      // The 10 ms limit also sets the pace at which the echo flag is checked again while the
      // terminal is silent.
      if (::poll(&p, 1, 10) > 0) {
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // the probe closed its terminal
        shown.append(buf, static_cast<std::size_t>(n));
      }
    }
    return shown;
  }

  static std::string* whyNot_;
  fs::path dir_;
  int files_ = 0;
  std::unique_ptr<VtpdProcess> srv_;
};

std::string* ProbeProcess::whyNot_ = nullptr;

// The two cases sit on either side of the shortening: the 11 characters "abcdefghijk" print as the
// first 8 plus dots, while "12345678" has exactly 8 and prints whole. They also separate an empty
// list from a missing one: an empty --routes prints [], no --dns prints null.
TEST_F(ProbeProcess, PrintsTheConfigWithTheTokenShortenedThenSaysGoodbye) {
  struct Case {
    std::vector<std::string> server;
    std::string printed;
  } cases[] = {
      {{"--session-token", "abcdefghijk", "--ip", "10.77.0.9", "--prefix", "24", "--gateway",
        "10.77.0.1", "--dns", "10.77.0.1,1.1.1.1", "--routes", "", "--keepalive", "15", "--timeout",
        "60", "--server-name", "demo-1"},
       "{\n"
       "  \"session\": \"abcdefgh...\",\n"
       "  \"user\": \"alice\",\n"
       "  \"ip\": \"10.77.0.9\",\n"
       "  \"prefix\": 24,\n"
       "  \"gateway\": \"10.77.0.1\",\n"
       "  \"dns\": [\n"
       "    \"10.77.0.1\",\n"
       "    \"1.1.1.1\"\n"
       "  ],\n"
       "  \"mtu\": 1400,\n"
       "  \"routes\": [],\n"
       "  \"keepalive\": 15,\n"
       "  \"timeout\": 60,\n"
       "  \"server\": \"demo-1\"\n"
       "}\n"
       "OK\n"},
      {{"--session-token", "12345678", "--ip", "10.77.0.3", "--prefix", "32", "--gateway", "x",
        "--routes", "0.0.0.0/0", "--mtu", "9000", "--account", "อลิซ"},
       "{\n"
       "  \"session\": \"12345678\",\n"
       "  \"user\": \"อลิซ\",\n"
       "  \"ip\": \"10.77.0.3\",\n"
       "  \"prefix\": 32,\n"
       "  \"gateway\": \"x\",\n"
       "  \"dns\": null,\n"
       "  \"mtu\": 9000,\n"
       "  \"routes\": [\n"
       "    \"0.0.0.0/0\"\n"
       "  ],\n"
       "  \"keepalive\": 0,\n"
       "  \"timeout\": 0,\n"
       "  \"server\": \"vtpd\"\n"
       "}\n"
       "OK\n"},
  };
  for (const auto& c : cases) {
    // Element 1 is the session token, which serves as the name of the case.
    SCOPED_TRACE(c.server[1]);
    startServer(c.server);
    auto o =
        probe({"--server", "127.0.0.1", "--user", "alice", "--pass-file", passFile("secret\n")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.printed);
    EXPECT_NE(o.err.find("server 127.0.0.1 -> 127.0.0.1\n"), std::string::npos) << o.err;
    // The server may log the goodbye after the probe has exited, so the log is waited for.
    EXPECT_TRUE(srv_->waitLog(R"(goodbye from the client: "{\"reason\":\"logout\"}")"))
        << srv_->log();
    // Frees port 443 for the next case.
    srv_.reset();
  }
}

// The first three cases fix what is cut from a password file: CR and LF at the end go, blanks
// stay. So "secret\r\n\r\n" logs in as "secret", but "secret \n" is sent with its blank and
// refused.
TEST_F(ProbeProcess, FailuresEndWithStatusOneAndTheirMessage) {
  startServer({}, {"alice:secret", "bob:pw with blanks  "});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string lastErr;  // last line of standard error
  } cases[] = {
      {"password file ending in CR LF",
       {"--user", "alice", "--pass-file", passFile("secret\r\n\r\n")},
       0,
       ""},
      {"trailing blanks are kept",
       {"--user", "bob", "--pass-file", passFile("pw with blanks  \n")},
       0,
       ""},
      {"trailing blanks are part of the password",
       {"--user", "alice", "--pass-file", passFile("secret \n")},
       1,
       "FAIL: ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง"},
      {"no user", {"--pass-file", passFile("secret")}, 1, "--user is required"},
      {"missing password file",
       {"--user", "alice", "--pass-file", "/nonexistent/pass"},
       1,
       "open /nonexistent/pass: No such file or directory"},
      {"no terminal to ask on", {"--user", "alice"}, 1, "ไม่มีหน้าจอให้ถามรหัสผ่าน ใช้ --pass-file แทน"},
      {"server not found",
       {"--server", "vpn.test.invalid", "--user", "alice", "--pass-file", passFile("secret")},
       1,
       "หาที่อยู่เซิร์ฟเวอร์ vpn.test.invalid ไม่พบ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    // Cases run against the loopback server unless they name their own. The name under .invalid is
    // reserved and never resolves.
    if (std::find(args.begin(), args.end(), "--server") == args.end()) {
      args.insert(args.end(), {"--server", "127.0.0.1"});
    }
    auto o = probe(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 0) {
      EXPECT_TRUE(o.out.ends_with("}\nOK\n")) << o.out;
    } else {
      // Only the last line is compared, since progress lines such as the resolved server address
      // may come before it.
      EXPECT_EQ(lastLine(o.err), c.lastErr) << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST_F(ProbeProcess, AsksOnTheTerminalWithEchoOff) {
  startServer({}, {"alice:typed secret"});
  // The server knows alice by this password alone, so status 0 also proves that the typed text
  // arrived intact.
  auto o = probe({"--server", "127.0.0.1", "--user", "alice"}, "typed secret\r\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("}\nOK\n")) << o.out;
  // The prompt and the closing newline show; what was typed does not.
  EXPECT_TRUE(o.terminal.starts_with("Password: ")) << o.terminal;
  EXPECT_EQ(o.terminal.find("typed"), std::string::npos) << o.terminal;
  EXPECT_TRUE(o.terminal.ends_with("\n")) << o.terminal;
}

}  // namespace
}  // namespace veltrune

// The program's modes, run as processes against the built binary.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/cli/options.h"

namespace veltrune {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path programPath() {
  const char* buildDir = std::getenv("VELTRUNE_BUILD_DIR");
  return fs::path(buildDir ? buildDir : "build") / "service" / "veltrune-service";
}

// Runs the program with args, standard input from /dev/null, outputs captured in files.
Outcome runProgram(const std::vector<std::string>& args) {
  fs::path program = programPath();
  std::string tmpl = (fs::temp_directory_path() / "veltrune-modes-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  fs::path dir = tmpl, outPath = dir / "out", errPath = dir / "err";

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  Outcome o;
  int ws = 0;
  if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  o.out = readAll(outPath);
  o.err = readAll(errPath);
  fs::remove_all(dir);
  return o;
}

// Runs the program with args and its standard error on a pipe nobody reads any more, with
// SIGPIPE as a fresh process has it (ending the process); returns the wait status.
int runWithClosedStderr(const std::vector<std::string>& args) {
  fs::path program = programPath();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int p[2];
  if (::pipe(p) != 0) return -1;
  ::close(p[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(p[1], 2);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(p[1]);
  int ws = -1;
  if (pid < 0 || ::waitpid(pid, &ws, 0) != pid) return -1;
  return ws;
}

// A reader of standard error that went away costs the lines, not the process: the log line
// and the fatal message are dropped and the program ends as it would have.
TEST(Modes, AClosedStandardErrorDoesNotEndTheProgram) {
  ASSERT_TRUE(fs::exists(programPath())) << programPath() << " (set VELTRUNE_BUILD_DIR)";
  const fs::path passFile =
      fs::temp_directory_path() / fmt::format("veltrune-pass-pipe-{}", ::getpid());
  std::ofstream(passFile) << "secret\n";
  // The first writes to standard error: fatal's message; a log line ("server ... -> ...",
  // the probe's address lookup), then fatal's "FAIL: ..." as nothing listens on port 443
  // of 127.0.0.2.
  const std::vector<std::vector<std::string>> cases = {
      {"--probe"},
      {"--probe", "--server", "127.0.0.2", "--user", "ann", "--pass-file", passFile.string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    int ws = runWithClosedStderr(args);
    ASSERT_NE(ws, -1);
    EXPECT_FALSE(WIFSIGNALED(ws)) << "ended by signal " << WTERMSIG(ws);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << "wait status " << ws;
  }
  fs::remove(passFile);
}

TEST(Modes, ExitStatusesAndOutputs) {
  ASSERT_TRUE(fs::exists(programPath())) << programPath() << " (set VELTRUNE_BUILD_DIR)";
  // The console's checks that come before anything is configured; without root only the
  // first of them is reached.
  const bool root = ::geteuid() == 0;
  const std::string notRoot = "ต้องรันด้วย sudo\n";
  const fs::path passFile = fs::temp_directory_path() / fmt::format("veltrune-pass-{}", ::getpid());
  std::ofstream(passFile) << "secret\n";
  const std::vector<std::string> console{"--console", "--user", "ann", "--pass-file",
                                         passFile.string()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = console;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string version = std::string("Veltrune ") + VELTRUNE_TEST_VERSION + "\n";
  const std::string usageText = usage();
  const std::string forError = parseOptions(std::vector<std::string>{"--for=abc"}).error;
  ASSERT_FALSE(forError.empty());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usageText},
      {{"--version", "--probe"}, 0, version, ""},
      {{"-console", "-version"}, 0, version, ""},
      {{"--check-update="}, 2, "", usageText},
      {{"--for=abc"}, 2, "", forError + "\n" + usageText},
      {{"--nope", "--version"}, 2, "", "unknown option: --nope\n" + usageText},
      {{"--", "--version"}, 2, "", usageText},
      {{"--help"}, 0, usageText, ""},
      {{"--console"}, 1, "", root ? "--user is required\n" : notRoot},
      {with({"--bypass", "10.0.0.0/8, 10.0.0.0/33"}), 1, "",
       root ? "bad prefix \"10.0.0.0/33\"\n" : notRoot},
      {with({"--routes", "10.1.2.3/8,,nonsense"}), 1, "",
       root ? "bad prefix \"nonsense\"\n" : notRoot},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    Outcome o = runProgram(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  fs::remove(passFile);
}

}  // namespace
}  // namespace veltrune

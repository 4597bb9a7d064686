// The control socket under a hostile local user: floods of requests and connections, endless
// lines, and JSON built to hurt a parser, against the service run with --dev (no root needed).
// Each test prints its figures (memory, descriptors, threads, waits) on standard output.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/daemon/control_request.h"
#include "tests/daemon/socket_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/eventually.h"
#include "tests/support/sanitized_build.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DaemonProcess;
using testing::SocketClient;

const std::string badRequest = "{\"error\":\"bad request\",\"ok\":false}\n";
const std::string statusLine = "{\"cmd\":\"status\"}\n";

// The service's figures at one moment.
struct Usage {
  long residentKiB;
  int openFiles;
  int threads;
};

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thousand client connections need more descriptors than the usual soft limit of 1024;
    // the service inherits the raised limit, so its own cap is what closes connections.
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    auto d = DaemonProcess::start();
    ASSERT_TRUE(d) << d.error().text();
    daemon = std::move(*d);
    // Warm up, so that what the first requests allocate once is not counted as growth.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(statusAnswered());
  }
  // A sanitized service reports what the flood left (leaks, races) only when it exits by itself.
  void TearDown() override {
    if (!daemon) return;
    auto stopped = daemon->stopCleanly();
    EXPECT_TRUE(stopped) << stopped.error().text();
  }

  bool statusAnswered() {
    std::string reply = testing::exchange(daemon->socket(), statusLine);
    json r = json::parse(reply, nullptr, false);
    return r.is_object() && r.value("ok", false);
  }
  // The service closes a connection's descriptor just after its reply, so a count taken right
  // after an exchange can still hold it: wait (a little) until it is at most want.
  int openFilesSettled(int want) const {
    int n = 0;
    testing::eventually(
        [&] {
          n = daemon->openFiles();
          return n <= want;
        },
        5s, 20ms);
    return n;
  }
  Usage usage() const {
    // The settled count: no more than a moment later.
    std::this_thread::sleep_for(100ms);
    return {daemon->residentKiB(), daemon->openFiles(), daemon->threads()};
  }
  // Under a sanitizer resident memory is not the service's own figure; its leak check at the
  // stop (TearDown) covers what a flood leaves allocated instead.
  static void expectGrowthBelow(const Usage& before, const Usage& after, long limitKiB) {
    if (testing::sanitizedBuild) return;
    EXPECT_LT(after.residentKiB - before.residentKiB, limitKiB) << "resident memory grew";
  }
  void report(const char* what, const Usage& before, const Usage& after) {
    std::printf("%s: resident %ld -> %ld KiB, descriptors %d -> %d, threads %d -> %d\n", what,
                before.residentKiB, after.residentKiB, before.openFiles, after.openFiles,
                before.threads, after.threads);
  }

  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(Flood, TenThousandStatusRequestsLeaveNothingBehind) {
  const Usage before = usage();
  int answered = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10'000; ++i) answered += statusAnswered();
  auto took = std::chrono::steady_clock::now() - start;
  const Usage after = usage();
  report("10000 status requests", before, after);
  std::printf("10000 status requests: %.1f s, %d answered\n",
              std::chrono::duration<double>(took).count(), answered);

  EXPECT_EQ(answered, 10'000);
  EXPECT_LE(openFilesSettled(before.openFiles), before.openFiles);
  EXPECT_EQ(after.threads, before.threads);
  expectGrowthBelow(before, after, 1024);
}

TEST_F(Flood, AThousandIdleConnectionsCostNoThreadsAndDoNotDelayStatus) {
  const Usage before = usage();
  std::vector<std::unique_ptr<SocketClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<SocketClient>(daemon->socket()));
    ASSERT_GE(idle.back()->fd(), 0) << "connection " << i;
  }
  auto asked = std::chrono::steady_clock::now();
  bool answered = statusAnswered();
  auto wait = std::chrono::steady_clock::now() - asked;
  const Usage during = usage();
  int closed = 0;
  for (auto& c : idle) closed += c->closedWithin(0ms);
  report("1000 idle connections", before, during);
  std::printf("1000 idle connections: status answered in %.2f ms, %d idle ones closed\n",
              std::chrono::duration<double, std::milli>(wait).count(), closed);

  EXPECT_TRUE(answered);
  EXPECT_LT(wait, 1s);
  EXPECT_EQ(during.threads, before.threads);
  expectGrowthBelow(before, during, 4096);
  // Past the cap the quietest were closed, so the service holds at most the cap of them.
  EXPECT_GE(closed, 1000 - 256);
  EXPECT_LE(during.openFiles, before.openFiles + 256 + 1);

  idle.clear();
  ASSERT_TRUE(statusAnswered());
  // The service closes its ends as it notices the clients' closes.
  EXPECT_LE(openFilesSettled(before.openFiles), before.openFiles);
}

TEST_F(Flood, LinesWithoutALineFeedAreCutOffAtTheLimit) {
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{100} << 20}) {
    const Usage before = usage();
    SocketClient c(daemon->socket());
    ASSERT_GE(c.fd(), 0);
    std::size_t sent = 0;
    // The service stops reading at its line limit; the sender then meets a closed connection.
    std::thread writer([&] {
      const std::string piece(64 * 1024, 'x');
      while (sent < size && c.send(piece)) sent += piece.size();
    });
    std::string reply = c.readReply(10s);
    bool closed = c.closedWithin(10s);
    writer.join();
    const Usage after = usage();
    std::printf("%zu MiB without a line feed: %zu KiB taken before the close, reply %s", size >> 20,
                sent >> 10, reply.c_str());
    report("  service", before, after);

    EXPECT_EQ(reply, badRequest);
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, size) << "the service took the whole line";
    expectGrowthBelow(before, after, 4096);
    ASSERT_TRUE(statusAnswered());
  }
}

TEST_F(Flood, JsonBuiltToHurtTheParserIsABadRequest) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deepInside =
      "{\"cmd\":\"status\",\"x\":" + std::string(30'000, '[') + std::string(30'000, ']') + "}";
  const std::string manyDigits = "{\"cmd\":\"status\",\"n\":" + std::string(60'000, '9') + "}";
  const std::pair<const char*, std::string> cases[] = {
      {"invalid UTF-8", "{\"cmd\":\"st\xc3\x28tus\"}"},
      {"a lone surrogate", "{\"cmd\":\"\\ud800\"}"},
      {"100000 levels of nesting", deep},
      {"30000 levels inside a request", deepInside},
      {"30000 open brackets", std::string(30'000, '[')},
      {"an exponent past the double range", "{\"cmd\":\"status\",\"n\":1e999999}"},
      {"a 60000-digit number", manyDigits},
      {"a NUL inside a text", std::string("{\"cmd\":\"sta\0tus\"}", 17)},
  };
  for (const auto& [what, line] : cases) {
    std::string reply = testing::exchange(daemon->socket(), line + "\n");
    std::printf("%s: %s", what, reply.c_str());
    // A request whose only fault is its size is dropped with a bad request; one that parses is
    // answered, and nothing else may come back.
    json r = json::parse(reply, nullptr, false);
    EXPECT_TRUE(reply == badRequest || (r.is_object() && r.contains("ok")))
        << what << ": " << reply;
    ASSERT_TRUE(statusAnswered()) << "after " << what;
  }
}

// The parser itself, without the socket's line limit: nesting costs it no stack.
TEST(DeepJson, NestingBeyondAnyLimitParsesWithoutRecursion) {
  const std::size_t levels = 1'000'000;
  std::string deepArray = std::string(levels, '[') + std::string(levels, ']');
  EXPECT_FALSE(parseControlRequest(deepArray));
  std::string inside = "{\"cmd\":\"status\",\"x\":" + deepArray + "}";
  auto req = parseControlRequest(inside);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->cmd, "status");
}

}  // namespace
}  // namespace veltrune

#include "service/net/netwatch.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;

TEST(NetworkSignature, EmptyPartsStayEmpty) {
  struct Case {
    DefaultRoute route;
    std::string address;
    std::string want;
  } cases[] = {
      {{"", ""}, "", "||"},
      {{"", "ppp0"}, "", "|ppp0|"},
      {{"192.168.1.1", "en0"}, "192.168.1.20", "192.168.1.1|en0|192.168.1.20"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkSignature(c.route, c.address), c.want);
}

// Drives a watcher on a manual clock. Every signature computation and every callback is
// recorded, in order, as an event.
class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : watcher_([this] { return computeSignature(); }, [this] { events_.tryPush("change"); },
                 clock_) {}

  std::string computeSignature() {
    std::string s;
    {
      std::lock_guard lock(mu_);
      s = signature_;
    }
    events_.tryPush("signature " + s);
    return s;
  }
  void setSignature(std::string s) {
    std::lock_guard lock(mu_);
    signature_ = std::move(s);
  }
  std::string nextEvent() {
    if (!waitFor(realClock(), events_, std::chrono::steady_clock::now() + 10s)) return "none";
    return *events_.tryPop();
  }
  // Posts a burst of messages, more of them while the watcher lets the first one settle.
  void burst() {
    watcher_.post();
    watcher_.post();
    ASSERT_TRUE(clock_.awaitSleepers(1));
    watcher_.post();
    watcher_.post();
  }

  ManualClock clock_;
  std::mutex mu_;
  std::string signature_ = "192.168.1.1|en0|192.168.1.20";
  BoundedQueue<std::string> events_{64};
  NetworkWatcher watcher_;
};

TEST_F(WatcherTest, CallsBackOnlyWhenTheSettledSignatureChanged) {
  testing::LogCapture log;
  watcher_.start();
  EXPECT_EQ(nextEvent(), "signature 192.168.1.1|en0|192.168.1.20");

  // A route added and removed: the signature stays, so no callback.
  burst();
  clock_.advance(1499ms);
  EXPECT_EQ(events_.size(), 0u) << "looked before the burst settled";
  clock_.advance(1ms);
  EXPECT_EQ(nextEvent(), "signature 192.168.1.1|en0|192.168.1.20");

  // Another network: exactly one callback for the whole burst.
  setSignature("10.0.0.1|en1|10.0.0.7");
  burst();
  clock_.advance(1500ms);
  EXPECT_EQ(nextEvent(), "signature 10.0.0.1|en1|10.0.0.7");
  EXPECT_EQ(nextEvent(), "change");

  // The new signature is the one compared from now on.
  watcher_.post();
  ASSERT_TRUE(clock_.awaitSleepers(1));
  clock_.advance(1500ms);
  EXPECT_EQ(nextEvent(), "signature 10.0.0.1|en1|10.0.0.7");
  watcher_.post();
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_EQ(events_.size(), 0u);

  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "network changed: 192.168.1.1|en0|192.168.1.20 -> 10.0.0.1|en1|10.0.0.7"});
}

}  // namespace
}  // namespace veltrune

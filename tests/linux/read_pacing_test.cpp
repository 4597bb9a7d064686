#include "service/net/linux/read_pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrune {
namespace {

// The system calls a reading thread makes for traffic that comes in bursts, each arriving
// while the thread sleeps in poll: the loop of TunDevice::Read, against a counted queue.
double callsPerPacket(const std::vector<int>& bursts) {
  ReadPacing pacing;
  std::size_t next = 0;
  int queued = 0;
  int calls = 0;
  int packets = 0;
  auto poll = [&] {
    ++calls;
    if (queued == 0 && next < bursts.size()) queued = bursts[next++];
  };
  for (;;) {
    if (queued == 0 && next == bursts.size()) break;
    if (pacing.pollFirst()) {
      pacing.onPolled();
      poll();
    }
    for (;;) {
      ++calls;  // the read
      if (queued > 0) {
        --queued;
        ++packets;
        pacing.onPacket();
        break;
      }
      pacing.onEmpty();
      if (next == bursts.size()) break;
      poll();
    }
  }
  return static_cast<double>(calls) / packets;
}

TEST(ReadPacing, LonePacketsCostAPollAndAReadEach) {
  // Reading until empty would cost three calls a packet: the read, the empty read, the poll.
  EXPECT_LT(callsPerPacket(std::vector<int>(400, 1)), 2.2);
}

TEST(ReadPacing, BurstsAreReadWithoutPollingInBetween) {
  struct Case {
    std::vector<int> bursts;
    double atMost;
  };
  std::vector<int> mixed;
  for (int i = 0; i < 100; ++i) mixed.insert(mixed.end(), {1, 1, 1, 20});
  const Case cases[] = {
      {std::vector<int>(50, 20), 1.11},  // 20 reads, an empty read and a poll per burst
      {std::vector<int>(50, 2), 2.01},   // as reading until empty does: 4 calls for 2 packets
      {mixed, 1.5},                      // dense again at once after lone packets
  };
  for (const auto& c : cases) {
    EXPECT_LE(callsPerPacket(c.bursts), c.atMost) << "bursts of " << c.bursts.back();
  }
}

TEST(ReadPacing, ASuperPacketMeansReadingOnWithoutAPoll) {
  ReadPacing pacing;
  pacing.onPacket();
  pacing.onEmpty();  // a lone packet: sparse
  pacing.onPacket();
  EXPECT_TRUE(pacing.pollFirst());
  pacing.onPacket(true);
  EXPECT_FALSE(pacing.pollFirst());
}

}  // namespace
}  // namespace veltrune

// When to read a descriptor that hands out one packet per read (a TUN device) without polling
// it first.
//
// Reading until a read finds nothing, then polling, costs one empty read per wake-up: for
// sparse traffic (a ping, a keystroke, an acknowledgement now and then) a third of the calls.
// Polling before every read costs a poll per packet under load instead. ReadPacing guesses
// from the last burst: after a burst of a single packet the next read polls first; after a
// longer one it reads at once. Every eighth poll it would ask for, it reads at once instead, so
// traffic that has become dense is noticed.
//
//   if (pacing.pollFirst()) { pacing.onPolled(); poll(fd); }
//   n = read(fd);   // then onPacket(), or onEmpty() when nothing was there
#pragma once

#include <cstdint>

namespace veltrune {

class ReadPacing {
 public:
  // Whether the next read should wait for the descriptor first.
  bool pollFirst() const { return sparse_ && burst_ > 0 && skips_ % probeEvery != probeEvery - 1; }
  // The caller polls (or leaves the poll to its own loop) before the next read.
  void onPolled() {
    burst_ = 0;
    ++skips_;
  }
  // A read returned a packet; segmented: one that stands for several (a super-packet).
  void onPacket(bool segmented = false) {
    burst_ += segmented ? 2 : 1;
    if (burst_ > 1) sparse_ = false;
  }
  // A read found nothing.
  void onEmpty() {
    sparse_ = burst_ <= 1;
    burst_ = 0;
    ++skips_;
  }

 private:
  static constexpr uint32_t probeEvery = 8;
  bool sparse_ = false;
  uint32_t burst_ = 0;  // packets read since the last poll or empty read
  uint32_t skips_ = 0;  // counts the polls asked for and the empty reads, for the probes
};

}  // namespace veltrune

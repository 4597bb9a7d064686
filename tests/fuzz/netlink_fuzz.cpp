// The network watch's test of a batch of netlink messages, on any bytes in a buffer of exactly
// their size (so reading past the last message is caught): it agrees with a walk over the
// messages written from the format (a 16-byte header whose first 4 bytes are the message's
// length, the next 2 its type; messages start on 4-byte boundaries).
#include <linux/rtnetlink.h>

#include <cstring>
#include <memory>

#include "service/net/linux/netlink_watch_linux.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool changeByFormat(const uint8_t* p, std::size_t len) {
  std::size_t at = 0;
  while (len - at >= 16) {
    uint32_t msgLen;
    uint16_t type;
    std::memcpy(&msgLen, p + at, 4);
    std::memcpy(&type, p + at + 4, 2);
    if (msgLen < 16 || msgLen > len - at) return false;
    if (type == RTM_NEWLINK || type == RTM_DELLINK || type == RTM_NEWADDR || type == RTM_DELADDR ||
        type == RTM_NEWROUTE || type == RTM_DELROUTE) {
      return true;
    }
    std::size_t step = (std::size_t{msgLen} + 3) & ~std::size_t{3};
    if (step >= len - at) return false;
    at += step;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // New storage of the exact size; new[] aligns it for the header as a receive buffer is.
  auto copy = std::make_unique<uint8_t[]>(size);
  uint8_t* buf = copy.get();
  if (size > 0) std::memcpy(buf, data, size);
  FUZZ_CHECK(veltrune::hasNetworkChange(buf, size) == changeByFormat(buf, size),
             "the batch is read as the format says");
  return 0;
}

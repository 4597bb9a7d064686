// The kept session's token leaves no copy behind in freed memory when the resume file is
// written or read. The token is long enough that the buffers of the JSON writer and reader must
// grow.
#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"
#include "service/daemon/resume_file.h"
#include "tests/support/freed_heap_scan.h"
#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

TEST(ResumeFileWipe, NoFreedBufferHoldsTheToken) {
  std::string token;
  for (int i = 0; i < 400; ++i) token += "0123456789abcdef"[(i * 7 + i / 16) % 16];
  const std::vector<std::string> needles = {token.substr(100, 32), token.substr(300, 32)};
  testing::TempDir dir;
  ManualClock clock;

  int finds;
  {
    testing::FreedHeapScan scan(needles);
    ASSERT_TRUE(saveResume(dir.path(), "vpn.example", "alice", token, clock));
    finds = scan.finds();
  }
  EXPECT_EQ(finds, 0) << "writing";
  {
    testing::FreedHeapScan scan(needles);
    {
      KeptSession kept = takeResume(dir.path(), clock);
      EXPECT_TRUE(kept.valid);
      EXPECT_TRUE(kept.token == token);
    }
    finds = scan.finds();
  }
  EXPECT_EQ(finds, 0) << "reading";
}

}  // namespace
}  // namespace veltrune

#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veltrune {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (a pipe's ends); the lowest free numbers, so a closed one is handed out
// again by the next open.
std::pair<int, int> newPipe() {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  return {p[0], p[1]};
}

// Ownership moves with the object: a moved-from owner closes nothing, the new one closes once,
// and a descriptor number handed out again after that is never closed by the old owner.
TEST(UniqueFd, MoveHandsOverAndTheOwnerClosesOnce) {
  auto [r, w] = newPipe();
  UniqueFd writeEnd(w);
  UniqueFd owner;
  {
    UniqueFd first(r);
    owner = std::move(first);
    EXPECT_FALSE(first.valid());
  }
  EXPECT_TRUE(isOpen(r)) << "the moved-from owner closed the descriptor";
  EXPECT_EQ(owner.get(), r);

  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(isOpen(r));
  EXPECT_FALSE(owner.valid());

  // The number comes back for the next descriptor; closing or dropping the old owner again
  // must leave it alone.
  auto [r2, w2] = newPipe();
  UniqueFd other(w2);
  ASSERT_EQ(r2, r) << "the system did not reuse the lowest free number";
  EXPECT_EQ(owner.close(), 0);
  owner.reset();
  EXPECT_TRUE(isOpen(r2)) << "a second close hit a descriptor that was handed out again";
  ::close(r2);
}

// reset closes what is held and takes the new one; resetting to the same number keeps it open;
// release gives it up unclosed; errno survives the clean-up so a failure can still be reported.
TEST(UniqueFd, ResetReleaseAndSelfAssignment) {
  auto [r, w] = newPipe();
  UniqueFd fd(r);
  fd.reset(r);
  EXPECT_TRUE(isOpen(r));
  auto& alias = fd;
  fd = std::move(alias);
  EXPECT_TRUE(isOpen(r)) << "self move-assignment closed the descriptor";

  errno = ENOSPC;
  fd.reset(w);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(isOpen(r));
  EXPECT_TRUE(isOpen(w));

  int released = fd.release();
  EXPECT_EQ(released, w);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(isOpen(w));
  ::close(w);
}

}  // namespace
}  // namespace veltrune

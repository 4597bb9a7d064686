/*
 * Both reset and close give up the stored descriptor before calling close(2), so none is closed
 * twice.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace veltrune {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  int saved = errno;
  ::close(old);
  errno = saved;
}

int UniqueFd::close() {
  int old = release();
  return old < 0 ? 0 : ::close(old);
}

}  // namespace veltrune

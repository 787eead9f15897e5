// UniqueFd: ownership moves, and close() reporting close's own failure.
#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoesAndCloseReportsItsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int read_end = fds[0];
  ::close(fds[1]);
  {
    UniqueFd first(read_end);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  UniqueFd held(fds[0]);
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(held.valid());
  EXPECT_FALSE(is_open(fds[0]));
  EXPECT_EQ(held.close(), 0) << "nothing held, nothing to report";

  // A descriptor closed behind the owner's back: close() hands back EBADF.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  UniqueFd stale(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
}  // namespace qv

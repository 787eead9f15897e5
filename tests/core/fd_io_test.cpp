// Whole writes to sockets and positioned whole reads on real descriptors.
#include "core/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(FdIoTest, SendAllDeliversEverythingAndAnswersAGonePeerWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  UniqueFd peer(pair[1]);
  // Five bytes fit in the socket's buffer, so the send can finish before the same thread starts to
  // read.
  ASSERT_EQ(send_all(mine.get(), "hello"), 0);
  std::string got(5, '\0');
  EXPECT_EQ(read_all(peer.get(), got.data(), got.size()).count, 5u);
  EXPECT_EQ(got, "hello");
  // A SIGPIPE would end the test binary here.
  peer.reset();
  // A plain write here would raise SIGPIPE, whose default action ends the process. The errno value
  // is the return value itself, with 0 for success.
  EXPECT_EQ(send_all(mine.get(), "after the peer left"), EPIPE);
}

TEST(FdIoTest, ReadAllAtReadsFromTheOffsetAndLeavesTheDescriptorsOwn) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "file").string();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(write_all(fd.get(), "0123456789"), 0);
  // Offset 2 differs from each start offset in the table, so a read that used the descriptor's own
  // position would return the wrong text.
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);

  struct Case {
    off_t offset;
    std::size_t size;
    std::string expected;  // fewer bytes than asked: the end was reached
  };
  // Reaching the end is no error: five bytes asked for at offset 8 of ten give "89", count 2 and
  // error 0.
  for (const Case& c : {Case{3, 4, "3456"}, Case{8, 5, "89"}, Case{10, 1, ""}, Case{0, 0, ""}}) {
    std::string got(c.size, '\0');
    const ReadAllResult read = read_all_at(fd.get(), got.data(), got.size(), c.offset);
    EXPECT_EQ(read.error, 0);
    got.resize(read.count);
    EXPECT_EQ(got, c.expected) << "offset " << c.offset;
  }
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2) << "the descriptor's offset moved";
  char byte = 0;
  EXPECT_EQ(read_all_at(-1, &byte, 1, 0).error, EBADF);
}

}  // namespace
}  // namespace qv

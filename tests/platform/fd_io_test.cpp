// Whole writes and line reads over real pipes.
#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "platform/process_spawn.h"

namespace qv::platform {
namespace {

// Each end is owned separately, so a test can close one early with reset() and keep the other
// open.
struct TestPipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

TestPipe make_test_pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs the test process starts. The check is EXPECT because
  // a fatal gtest assertion cannot be used in a function that returns a value.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> read_all_lines(int fd, std::size_t buffer_size) {
  LineReader lines(fd, LineReaderOptions{.buffer_size = buffer_size});
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.next_line();
    EXPECT_TRUE(line.ok());
    // A read error ends the loop just as the end of input does, so a failing reader cannot keep
    // the test spinning.
    if (!line.ok() || !line->has_value()) return out;
    out.push_back(**line);
  }
}

TEST(LineReaderTest, SplitsAtLineFeedsWhateverTheBufferSize) {
  // The text is 20022 bytes, so the long line spans many refills of the 1, 3 and 8192 byte
  // buffers, while 65536 has room for everything at once.
  const std::string long_line(20000, 'x');
  const std::string text = "a\r\n\n" + long_line + "\nlast without feed";
  const std::vector<std::string> expected = {"a\r", "", long_line, "last without feed"};
  for (std::size_t buffer : {1, 3, 8192, 65536}) {
    TestPipe pipe = make_test_pipe();
    // Writing happens on its own thread because a pipe holds a limited amount: a write that does
    // not fit blocks until the other side reads. Closing the write end afterwards is what ends the
    // last line, which has no line feed, and lets the reader finish.
    std::thread writer([&] {
      EXPECT_TRUE(write_to_pipe(pipe.write_end.get(), text).ok());
      pipe.write_end.reset();
    });
    EXPECT_EQ(read_all_lines(pipe.read_end.get(), buffer), expected) << "buffer " << buffer;
    writer.join();
  }
}

TEST(LineReaderTest, CarriageReturnsGoOnlyBeforeALineFeedAndOnlyWhenAsked) {
  TestPipe pipe = make_test_pipe();
  // Of "b\r\r\n" only the return next to the feed goes, leaving "b\r". "c\rd\r" is ended by the
  // end of input, not by a feed, so it keeps both returns.
  ASSERT_TRUE(write_to_pipe(pipe.write_end.get(), "a\r\nb\r\r\n\r\nc\rd\r").ok());
  pipe.write_end.reset();
  LineReader lines(pipe.read_end.get(), LineReaderOptions{.strip_carriage_return = true});
  std::vector<std::string> got;
  for (auto line = lines.next_line(); line.ok() && line->has_value(); line = lines.next_line()) got.push_back(**line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b\r", "", "c\rd\r"}));
}

TEST(LineReaderTest, TheCancelDescriptorEndsAReadThatWouldBlockForever) {
  TestPipe data = make_test_pipe();
  TestPipe cancel = make_test_pipe();
  ASSERT_TRUE(write_to_pipe(data.write_end.get(), "whole\npartial").ok());
  LineReader lines(data.read_end.get(), LineReaderOptions{.cancel_fd = cancel.read_end.get()});
  EXPECT_EQ(lines.next_line().value(), std::optional<std::string>("whole"));
  // The data pipe stays open for writing; only the cancel pipe closing ends it.
  std::thread canceller([&] { cancel.write_end.reset(); });
  EXPECT_EQ(lines.next_line().value(), std::nullopt) << "a cancelled reader drops a partial line";
  canceller.join();
  // Cancelling is final: a later call must not bring back the buffered "partial".
  EXPECT_EQ(lines.next_line().value(), std::nullopt);
}

TEST(WriteAllTest, AClosedReaderGivesTheSystemsBrokenPipeText) {
  // Without this, the default action of SIGPIPE would kill the test process before the write could
  // return its error.
  ignore_sigpipe();
  TestPipe pipe = make_test_pipe();
  pipe.read_end.reset();
  Status written = write_to_pipe(pipe.write_end.get(), "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace qv::platform

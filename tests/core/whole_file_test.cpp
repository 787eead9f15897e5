// Whole-file reads and the operating-system error texts they fail with.
#include "core/whole_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/os_error.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(ReadWholeFile, ReturnsEveryByteOfAFileLargerThanOneRead) {
  testing::TempDir dir;
  std::string content(40000, 'x');
  // These bytes catch text-style handling: a NUL would end a C string at once, FF can be mistaken
  // for end of file when held in a signed char, and a final newline is easily dropped.
  content[0] = '\0';
  content[20000] = '\xff';
  content.back() = '\n';
  testing::write_file(dir / "big.bin", content);
  auto read = read_whole_file(dir / "big.bin");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, content);

  // An empty file is a success with an empty string, not an error.
  testing::write_file(dir / "empty", "");
  auto empty = read_whole_file(dir / "empty");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST(ReadWholeFile, FailsWithTheSystemsTextForAMissingFileOrAFolder) {
  testing::TempDir dir;
  auto missing = read_whole_file(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));

  // On Linux a folder can be opened for reading and fails with EISDIR when it is read, so a
  // failure after a successful open must be reported too.
  auto folder = read_whole_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
}  // namespace qv

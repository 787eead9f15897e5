// The load check record of a model folder: what it keeps, what makes it
// stale, and that a record which is not one is never believed.
#include "model_files/load_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::model_files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(LoadRecord, KeepsTheOutcomeAndTheStampsOfTheFilesItCovers) {
  TempDir dir;
  write_file(dir / "a.onnx", "graph");
  write_file(dir / "tokenizer.json", "{}");
  const std::vector<std::string> names{"a.onnx", "tokenizer.json"};
  auto stamps = stamp_model_files(dir.path(), names);
  ASSERT_TRUE(stamps.has_value());
  ASSERT_EQ(stamps->size(), 2u);
  EXPECT_EQ((*stamps)[0].name, "a.onnx");
  EXPECT_EQ((*stamps)[0].size, 5u);

  const LoadRecord record{*stamps, false, "failed to load tokenizer: bad"};
  ASSERT_TRUE(write_load_record(dir.path(), record).ok());
  EXPECT_EQ(read_load_record(dir.path()), record);
  // A file replaced by another of the same length is a change all the same.
  write_file(dir / "b.onnx", "GRAPH");
  fs::rename(dir / "b.onnx", dir / "a.onnx");
  auto replaced = stamp_model_files(dir.path(), names);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ((*replaced)[0].size, 5u);
  EXPECT_NE(*replaced, *stamps);
  // A file that is gone, or is a folder, gives no stamps at all.
  EXPECT_FALSE(stamp_model_files(dir.path(), {"a.onnx", "missing.onnx"}).has_value());
  fs::create_directories(dir / "folder.onnx");
  EXPECT_FALSE(stamp_model_files(dir.path(), {"folder.onnx"}).has_value());
}

TEST(LoadRecord, AFailureTextIsKeptOnOneLine) {
  TempDir dir;
  ASSERT_TRUE(write_load_record(dir.path(), {{}, false, "first\nsecond\rthird"}).ok());
  auto read = read_load_record(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->failure, "first second third");
  EXPECT_FALSE(read->loads);
}

TEST(LoadRecord, WhatIsNotARecordCountsAsNone) {
  const std::vector<std::string> texts = {
      "",
      "quorvel-load-check 1\nloads\n",                                 // cut short
      "quorvel-load-check 2\nloads\n\na\t1\t2\t3\t4\n",                // another format
      "quorvel-load-check 1\nmaybe\n\na\t1\t2\t3\t4\n",                // no outcome
      "quorvel-load-check 1\nloads\n\na\t1\t2\t3\n",                   // a field short
      "quorvel-load-check 1\nloads\n\na\t1\tx\t3\t4\n",                // not a number
      "quorvel-load-check 1\nloads\n\na\t-1\t2\t3\t4\n",               // negative size
      "quorvel-load-check 1\nloads\n\na\t1\t2\t3\t4",                  // last line not ended
      "quorvel-load-check 1\nloads\n\n\t1\t2\t3\t4\n",                 // no name
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / kLoadRecordFile, text);
    EXPECT_FALSE(read_load_record(dir.path()).has_value());
  }
  TempDir empty;
  EXPECT_FALSE(read_load_record(empty.path()).has_value());
  EXPECT_FALSE(write_load_record(empty / "absent", {}).ok());
}

}  // namespace
}  // namespace qv::model_files

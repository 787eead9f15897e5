// The per-file cache of parsed vector files.
#include "vectors/vector_file_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "vector_test_records.h"

namespace qv::vectors {
namespace {

using testing::batch_line;
using testing::make_vector_record;
using testing::TempDir;
using testing::write_file;

// Append mode keeps the lines already in the file, and binary mode writes the text byte for byte.
// The stream closes on return, so the new bytes are in the file before the caller's next load.
void append_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Compares blocks by address: equal pointers mean the cached block was handed out again, different
// ones mean the file was read again.
TEST(VectorFileCache, UnchangedFileGivesTheVeryBlockAndAnAppendGivesAFreshOne) {
  TempDir dir;
  VectorFileCache cache;
  const std::filesystem::path path = dir / "00.ndjson";
  write_file(path, batch_line({make_vector_record("a", {1.0f})}));
  auto first = cache.load(path);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = cache.load(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  // Another spelling of the same path finds the same entry.
  auto doubled = cache.load(dir.path().string() + "//00.ndjson");
  ASSERT_TRUE(doubled.ok()) << doubled.error();
  EXPECT_EQ(doubled->get(), first->get());

  // The file grows by one line, so the block cached for the shorter file no longer fits it. The
  // reload holds both records, "a" at index 0 and "b" at index 1.
  append_text(path, batch_line({make_vector_record("b", {2.0f})}));
  auto third = cache.load(path);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->get(), first->get());
  ASSERT_EQ((*third)->size(), 2u);
  EXPECT_EQ((*third)->asset_id(1), "b");
  // The block handed out before is untouched.
  EXPECT_EQ((*first)->size(), 1u);
}

TEST(VectorFileCache, DeletedFileGivesAnEmptyBlockAndDropsItsEntry) {
  TempDir dir;
  VectorFileCache cache;
  const std::filesystem::path path = dir / "01.ndjson";
  write_file(path, batch_line({make_vector_record("a", {1.0f})}));
  ASSERT_TRUE(cache.load(path).ok());
  // Shows that the first load left an entry, so the final check proves that loading the deleted
  // file removed it.
  EXPECT_TRUE(cache.contains(path));
  std::filesystem::remove(path);
  auto gone = cache.load(path);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ((*gone)->size(), 0u);
  EXPECT_FALSE(cache.contains(path));
}

TEST(VectorFileCache, FolderOrUnparsableFileGivesAnErrorAndKeepsTheStaleEntry) {
  TempDir dir;
  VectorFileCache cache;
  std::filesystem::create_directories(dir / "02.ndjson");
  auto folder = cache.load(dir / "02.ndjson");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");

  const std::filesystem::path path = dir / "03.ndjson";
  write_file(path, batch_line({make_vector_record("a", {1.0f})}));
  ASSERT_TRUE(cache.load(path).ok());
  // The line feed matters: it makes this a finished line, which has to parse. Without it the text
  // would count as an unfinished append and be left out.
  append_text(path, "{\"records\":[\n");
  auto broken = cache.load(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("failed to parse vector append batch 2 in ", 0), 0u) << broken.error();
  // The entry from the earlier good load outlives the failed one.
  EXPECT_TRUE(cache.contains(path));
}

TEST(VectorFileCache, AnUntrustedCacheStillLoadsEveryFile) {
  TempDir dir;
  VectorFileCache cache;
  const std::filesystem::path path = dir / "04.ndjson";
  write_file(path, batch_line({make_vector_record("a", {1.0f})}));
  cache.poison_for_testing(true);
  auto first = cache.load(path);
  auto second = cache.load(path);
  cache.store(path, std::nullopt, 0, *first);
  cache.forget(path);
  cache.poison_for_testing(false);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*first)->size(), 1u);
  // Both results are still held here, so two different addresses mean two separate reads.
  EXPECT_NE(first->get(), second->get()) << "lookups must be skipped while the cache is untrusted";
  EXPECT_FALSE(cache.contains(path));
}

TEST(VectorFileCache, ParallelLoadsReturnResultsInListOrder) {
  TempDir dir;
  VectorFileCache cache;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 20; ++i) {
    paths.push_back(dir / (std::to_string(10 + i) + ".ndjson"));
    write_file(paths.back(), batch_line({make_vector_record("asset-" + std::to_string(i), {1.0f, float(i)})}));
  }
  std::filesystem::create_directories(dir / "bad.ndjson");
  // The failing folder goes in at index 5, although its name sorts after the numbered ones.
  // Results must therefore follow the list, and one failure must not spoil its neighbours.
  paths.insert(paths.begin() + 5, dir / "bad.ndjson");
  auto results = cache.load_many(paths, 4);
  ASSERT_EQ(results.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i == 5) {
      EXPECT_FALSE(results[i].ok());
      continue;
    }
    ASSERT_TRUE(results[i].ok()) << results[i].error();
    // Past the inserted folder each index is one ahead of its asset number: results[4] holds
    // asset-4, results[6] holds asset-5 and results[20] holds asset-19.
    const int n = static_cast<int>(i < 5 ? i : i - 1);
    EXPECT_EQ((*results[i])->asset_id(0), "asset-" + std::to_string(n));
  }
}

}  // namespace
}  // namespace qv::vectors

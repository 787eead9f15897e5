// Appending records to bucket files.
#include "vectors/vector_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vectors/vector_file.h"
#include "vectors/vector_layout.h"
#include "support/temp_dir.h"
#include "vector_test_records.h"

namespace qv::vectors {
namespace {

using testing::batch_line;
using testing::make_vector_record;
using testing::read_file;
using testing::TempDir;

// The first generated asset id that falls into `bucket`, after `skip` others.
std::string id_in_bucket(unsigned bucket, int skip = 0) {
  // Ids are tried in counting order from 0, so the same arguments give the same id every run, and
  // different skips give different ids of one bucket. The loop has no bound: it ends only at a
  // match.
  for (int i = 0;; ++i) {
    std::string id = "asset-" + std::to_string(i);
    // The order of the two tests matters: skip is counted down only for ids that fall into the
    // bucket. With skip 2, the first two matches lower it to 0 and the third is returned.
    if (vector_bucket_of(id) == bucket && skip-- == 0) return id;
  }
}

std::filesystem::path bucket_path(const TempDir& root, unsigned bucket) {
  // The 2 in image-2 is the vector dimension, so this path only fits records with two components.
  return root / "siglip2_base" / "base-patch16-224" / "image-2.buckets" / vector_bucket_file_name(bucket);
}

TEST(VectorAppend, InvalidRecordsFailBeforeAnythingIsWritten) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    VectorRecord bad;
    std::string error;
  };
  VectorRecord empty_store_id = make_vector_record("a3", {1.0f, 2.0f});
  empty_store_id.vector_store_id = "";
  // An ASCII-only blank check would let this id through, since the last five bytes are two Unicode
  // spaces in UTF-8.
  VectorRecord blank_asset = make_vector_record(" \t\xC2\xA0\xE3\x80\x80", {1.0f, 2.0f});  // NBSP, ideographic space
  VectorRecord short_vector = make_vector_record("a3", std::vector<float>(767, 0.5f));
  // The declared dimension now disagrees with the 767 values held.
  short_vector.embedding_dim = 768;
  VectorRecord zero_dim = make_vector_record("a3", {});
  const Case cases[] = {
      {empty_store_id, "vector record requires ids"},
      {blank_asset, "vector record requires ids"},
      {short_vector, "vector dimension mismatch for asset a3"},
      {zero_dim, "vector dimension mismatch for asset a3"},
      {make_vector_record("a3", {1.0f, nan}), "vector contains non-finite values for a3"},
      {make_vector_record("a3", {-inf, 1.0f}), "vector contains non-finite values for a3"},
  };
  for (const Case& c : cases) {
    // A fresh root for each case, so the emptiness check below sees only what this append left.
    TempDir root;
  VectorStore store(root.path());
    // The bad record comes last: a store that checked records while writing them would already
    // have created files for a1 and a2.
    const std::vector<VectorRecord> records = {make_vector_record("a1", {1.0f, 2.0f}),
                                               make_vector_record("a2", {3.0f, 4.0f}), c.bad};
    auto result = store.append(records);
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "nothing may be written for: " << c.error;
  }
}

TEST(VectorAppend, EmptyListWritesNothingAndCreatesNoFolder) {
  TempDir dir;
  // The store gets a path that does not exist yet, so neither the constructor nor the empty append
  // may create it.
  VectorStore store(dir / "vectors");
  auto result = store.append({});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "vectors"));
}

TEST(VectorAppend, EachGroupBecomesOneLineInItsBucketFile) {
  TempDir root;
  VectorStore store(root.path());
  const auto a = make_vector_record(id_in_bucket(3, 0), {1.0f, 0.0f});
  const auto b = make_vector_record(id_in_bucket(3, 1), {0.0f, 1.0f});
  const auto c = make_vector_record(id_in_bucket(3, 2), {0.5f, 0.5f});
  const auto d = make_vector_record("abc", {0.25f, 2.0f});  // bucket 11
  // Bucket 11's record sits between those of bucket 3, so the store has to gather each group
  // across the input while keeping a, b, c in their input order. The result counts records, 4, not
  // the 2 lines written.
  auto written = store.append(std::vector<VectorRecord>{a, d, b, c});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, 4u);
  EXPECT_EQ(read_file(bucket_path(root, 3)), batch_line({a, b, c}));
  EXPECT_EQ(read_file(bucket_path(root, 11)), batch_line({d}));
  // Counting the entries also catches any extra file left beside the two bucket files.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(bucket_path(root, 3).parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(VectorAppend, AppendingTheSameBatchTwiceLeavesTwoIdenticalLines) {
  TempDir root;
  VectorStore store(root.path());
  // Both records carry the same asset id, so neither a repeat within a batch nor a repeated batch
  // may be merged on append.
  const std::vector<VectorRecord> batch = {make_vector_record("abc", {1.0f, 2.0f}),
                                           make_vector_record("abc", {3.0f, 4.0f})};
  ASSERT_TRUE(store.append(batch).ok());
  ASSERT_TRUE(store.append(batch).ok());
  EXPECT_EQ(read_file(bucket_path(root, 11)), batch_line(batch) + batch_line(batch));
}

TEST(VectorAppend, TextsWhoseFileNamesCoincideShareAFileAsTwoLinesInKeyOrder) {
  TempDir root;
  VectorStore store(root.path());
  const auto underscore = make_vector_record("abc", {1.0f}, "a_b", "v", "image");
  // Both profiles map to the folder a_b but stay separate groups, because the key holds the
  // original text. The byte '.' (0x2E) sorts before '_' (0x5F), so dot's line comes first although
  // it is passed second.
  const auto dot = make_vector_record("abc", {2.0f}, "a.b", "v", "image");
  ASSERT_TRUE(store.append(std::vector<VectorRecord>{underscore, dot}).ok());
  EXPECT_EQ(read_file(root / "a_b" / "v" / "image-1.buckets" / "11.ndjson"),
            batch_line({dot}) + batch_line({underscore}));
}

// A write that fails part-way must not leave a torn line behind: the file is
// cut back, so it still loads (and every search over it still works).
TEST(VectorAppend, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
  TempDir root;
  VectorStore store(root.path());
  const auto first = make_vector_record("abc", {1.0f, 2.0f});
  ASSERT_TRUE(store.append(std::vector<VectorRecord>{first}).ok());
  const std::string before = read_file(bucket_path(root, 11));

  // A file-size limit a little above the current size makes the next write stop short.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {}, old_action {};
  // By default SIGXFSZ would end the test process at the limit. Ignored, it lets the write fail
  // with EFBIG, whose text is the error expected below.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit limit = old_limit;
  // The new line has to be longer than these 40 bytes, so that part of it reaches the file before
  // the failure. Only the soft limit is lowered, which lets the process raise it again afterwards.
  limit.rlim_cur = before.size() + 40;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto failed = store.append(std::vector<VectorRecord>{make_vector_record("abc", {0.1f, 0.2f})});
  // Limit and signal action are put back before the assertions, since a failing ASSERT leaves the
  // test at once and later writes in this process would still be limited.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "File too large");
  EXPECT_EQ(read_file(bucket_path(root, 11)), before);
  auto records = load_vector_file(bucket_path(root, 11));
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(*records, std::vector<VectorRecord>{first});
}

TEST(VectorAppend, FolderCreationFailureIsReportedWithTheIoText) {
  TempDir root;
  VectorStore store(root.path());
  // A regular file in the place of a parent folder makes creating the folders below it fail with
  // ENOTDIR.
  testing::write_file(root / "siglip2_base", "a file where the profile folder belongs");
  auto result = store.append(std::vector<VectorRecord>{make_vector_record("abc", {1.0f, 2.0f})});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Not a directory");
}

// Groups are written in key order (profile, version, modality texts byte by
// byte, then dimension, then bucket); the first group that fails ends the
// call with the groups before it appended and none after it written.
TEST(VectorAppend, AFailingGroupKeepsTheGroupsBeforeItAndWritesNoneAfterIt) {
  TempDir root;
  VectorStore store(root.path());
  // Only profile m is blocked; a and z could both be written.
  testing::write_file(root / "m", "a file where profile m's folder belongs");
  const auto first = make_vector_record("abc", {1.0f}, "a", "v", "image");
  const auto failing = make_vector_record("abc", {2.0f}, "m", "v", "image");
  const auto after = make_vector_record("abc", {3.0f}, "z", "v", "image");
  // Input order is not key order.
  auto result = store.append(std::vector<VectorRecord>{after, failing, first});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Not a directory");
  // Profile a was last in the input and is still written, while z was first and does not even get
  // a folder.
  EXPECT_EQ(read_file(root / "a" / "v" / "image-1.buckets" / "11.ndjson"), batch_line({first}));
  EXPECT_FALSE(std::filesystem::exists(root / "z"));
}

// Removals rewrite whole files from what they read; appends racing with them
// must never be dropped.
TEST(VectorAppend, ConcurrentRemovalsNeverDropAnAppend) {
  TempDir root;
  VectorStore store(root.path());
  // The victim is match 0 of bucket 5 and the ids to keep are matches 1 to 150, so they all share
  // one file and none equals the victim.
  const std::string victim = id_in_bucket(5, 0);
  constexpr int kAppends = 150;
  std::atomic<bool> appending{true};
  std::thread remover([&] {
    const std::vector<std::string> ids = {victim};
    while (appending.load()) {
      auto removed = store.remove_assets(ids);
      // A failing ASSERT here returns from the lambda only: the remover stops, and the appends go
      // on.
      ASSERT_TRUE(removed.ok()) << removed.error();
    }
  });
  for (int i = 0; i < kAppends; ++i) {
    // Each batch brings the victim back, so the remover keeps finding something to rewrite in the
    // file being appended to.
    const std::vector<VectorRecord> batch = {make_vector_record(victim, {1.0f, 1.0f}),
                                             make_vector_record(id_in_bucket(5, 1 + i), {1.0f, float(i)})};
    auto written = store.append(batch);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  appending = false;
  // The file is read only after the join, when no removal can still be replacing it.
  remover.join();
  auto records = load_vector_file(bucket_path(root, 5));
  ASSERT_TRUE(records.ok()) << records.error();
  std::vector<std::string> kept;
  for (const VectorRecord& r : *records) {
    // Whether a victim record is left depends on whether a removal ran after the last append, so
    // victims are not counted.
    if (r.asset_id != victim) kept.push_back(r.asset_id);
  }
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kAppends));
  // The order is checked too: a rewrite must keep the remaining records in the order they were
  // appended.
  for (int i = 0; i < kAppends; ++i) EXPECT_EQ(kept[i], id_in_bucket(5, 1 + i));
}

}  // namespace
}  // namespace qv::vectors

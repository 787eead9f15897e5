// Removing assets' records from every file of the store.
#include "vectors/vector_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "vectors/vector_file.h"
#include "vectors/vector_file_cache.h"
#include "vectors/vector_layout.h"
#include "support/temp_dir.h"
#include "vector_test_records.h"

namespace qv::vectors {
namespace {

using testing::batch_line;
using testing::make_vector_record;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs removal and tidy-up passes of a VectorStore over files in a temporary folder and judges
// them mainly by the bytes left on disk. Each test creates its own root first and then a store on
// it, so no files or caches carry over between tests. Records go in through append, or as
// hand-written files where the input must be unusual. The path built here from an asset's bucket
// then leads to the file to compare with batch_line output. Returned counts are checked too, and
// they count records, not assets.
std::filesystem::path bucket_of(const TempDir& root, const std::string& asset, int dim = 2) {
  return root / "siglip2_base" / "base-patch16-224" / ("image-" + std::to_string(dim) + ".buckets") /
         vector_bucket_file_name(vector_bucket_of(asset));
}

// Taking the ids by value lets a test pass a braced list, and the vector stays alive until
// remove_assets has returned.
Result<std::uint64_t> remove(VectorStore& store, std::vector<std::string> ids) {
  return store.remove_assets(ids);
}

TEST(VectorRemoval, RecordsOnSeveralLinesAreTakenOutAndTheFileCompactedToOneLine) {
  TempDir root;
  VectorStore store(root.path());
  // Ids that share bucket 11 with "abc".
  std::vector<std::string> neighbours;
  // Searches k0, k1, ... until two ids hash to the bucket of "abc". All records then share one
  // file, so the survivors have to be kept apart from the removed ones inside it.
  for (int i = 0; neighbours.size() < 2; ++i) {
    std::string id = "k" + std::to_string(i);
    if (vector_bucket_of(id) == 11) neighbours.push_back(id);
  }
  const auto x1 = make_vector_record("abc", {1.0f, 0.0f});
  const auto keep1 = make_vector_record(neighbours[0], {0.0f, 1.0f});
  const auto keep2 = make_vector_record(neighbours[1], {2.0f, 2.0f});
  const auto x2 = make_vector_record("abc", {3.0f, 3.0f});
  // Each append adds one line, so the file holds three: "abc" with a neighbour, a neighbour alone,
  // and "abc" twice. The last line loses everything it has.
  for (const auto& batch : {std::vector<VectorRecord>{x1, keep1}, {keep2}, {x2, x2}}) {
    ASSERT_TRUE(store.append(batch).ok());
  }
  auto removed = remove(store, {"abc", "not-stored"});
  ASSERT_TRUE(removed.ok()) << removed.error();
  // One record from the first line, none from the second and two from the third make 3;
  // "not-stored" adds nothing.
  EXPECT_EQ(*removed, 3u) << "records are counted, not assets";
  EXPECT_EQ(read_file(bucket_of(root, "abc")), batch_line({keep1, keep2}));
}

// A rewrite whose write stops part way (here at a file-size limit) fails the
// removal with the I/O text and leaves the original file as it was, with no
// temporary file beside it.
TEST(VectorRemoval, ARewriteThatFailsPartWayLeavesTheFileAsItWas) {
  TempDir root;
  VectorStore store(root.path());
  std::vector<VectorRecord> records;
  // Forty neighbours in the same bucket make the file long enough that the rewrite, which drops
  // just one of 41 records, must run past half the old size.
  for (int i = 0; records.size() < 40; ++i) {
    std::string id = "n" + std::to_string(i);
    if (vector_bucket_of(id) == vector_bucket_of("abc")) records.push_back(make_vector_record(id, {1.0f, float(i)}));
  }
  records.push_back(make_vector_record("abc", {1.0f, 2.0f}));
  ASSERT_TRUE(store.append(records).ok());
  const std::filesystem::path file = bucket_of(root, "abc");
  const std::string before = read_file(file);

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
  // limit returns EFBIG instead, whose text is the "File too large" expected below.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  limit.rlim_cur = before.size() / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto failed = remove(store, {"abc"});
  // Limit and signal action hold for the whole process, so both are put back before the result is
  // checked: a failing ASSERT leaves the test at once and would carry them into later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "File too large");
  EXPECT_EQ(read_file(file), before);
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path(), file) << "left behind";
  }
  // The query equals the vector of "abc", so its cosine is 1. Should "n2" be among the neighbours
  // it would tie with {1, 2}, and "abc" still comes first by id.
  auto hits = store.search(VectorQuery{"siglip2_base", "image", {1.0f, 2.0f}, std::nullopt, 1});
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().asset_id, "abc");

  // The same removal succeeds once the limit is gone.
  auto removed = remove(store, {"abc"});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  // "abc" was pushed last, so dropping the last element leaves exactly the expected survivors in
  // file order.
  records.pop_back();
  EXPECT_EQ(read_file(file), batch_line(records));
}

TEST(VectorRemoval, TakingOutTheLastRecordDeletesTheFileButNotItsFolder) {
  TempDir root;
  VectorStore store(root.path());
  ASSERT_TRUE(store.append(std::vector<VectorRecord>{make_vector_record("abc", {1.0f, 2.0f})}).ok());
  const std::filesystem::path file = bucket_of(root, "abc");
  // Puts the file into the cache first, so that the final check has an entry whose disappearance
  // it can see.
  ASSERT_TRUE(store.file_cache().load(file).ok());
  auto removed = remove(store, {"abc"});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
  EXPECT_FALSE(store.file_cache().contains(file));
}

TEST(VectorRemoval, IdsThatNoFileHoldsRewriteNothing) {
  TempDir root;
  VectorStore store(root.path());
  ASSERT_TRUE(store.append(std::vector<VectorRecord>{make_vector_record("abc", {1.0f, 2.0f})}).ok());
  const std::filesystem::path file = bucket_of(root, "abc");
  const auto before = std::filesystem::last_write_time(file);
  const std::string content = read_file(file);
  // Other case, a trailing space and an unknown id: ids must match byte for byte to be removed.
  auto removed = remove(store, {"ABC", "abc ", "x"});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(read_file(file), content);
  // Equal content alone would also result from rewriting the same bytes; the unchanged time shows
  // that no write took place.
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

TEST(VectorRemoval, EmptyIdListOrMissingStoreGivesZero) {
  TempDir root;
  VectorStore store(root.path());
  // This file cannot be parsed, so the zero for an empty id list also shows that the list is
  // answered without reading the store.
  write_file(root / "p" / "v" / "image-1.json", "not even json");
  auto no_ids = store.remove_assets({});
  ASSERT_TRUE(no_ids.ok());
  EXPECT_EQ(*no_ids, 0u);
  const std::vector<std::string> ids = {"a"};
  VectorStore missing(root / "missing");
  auto no_store = missing.remove_assets(ids);
  ASSERT_TRUE(no_store.ok());
  EXPECT_EQ(*no_store, 0u);
}

TEST(VectorRemoval, AShardThatLosesRecordsIsRewrittenWithoutALineFeedAndCached) {
  TempDir root;
  VectorStore store(root.path());
  const auto a = make_vector_record("a", {1.0f});
  const auto b = make_vector_record("b", {2.0f});
  const auto c = make_vector_record("c", {3.0f});
  const std::filesystem::path shard = root / "p" / "v" / "image-1.json";
  std::string content = batch_line({a, b, c});
  // The leading line feed and spaces are legal JSON whitespace. The rewrite does not carry them
  // over.
  write_file(shard, "\n  " + content);
  auto removed = remove(store, {"b"});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  std::string expected = batch_line({a, c});
  // batch_line ends in a line feed, which a shard, being one JSON document and not a list of
  // lines, is written without.
  expected.pop_back();
  EXPECT_EQ(read_file(shard), expected);

  // Must come before the load below, since loading would itself put the file into the cache.
  ASSERT_TRUE(store.file_cache().contains(shard));
  auto cached = store.file_cache().load(shard);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)->to_records(), (std::vector<VectorRecord>{a, c}));
  // What the cache holds is what a fresh read gives.
  auto fresh = load_vector_file(shard);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, (*cached)->to_records());
}

TEST(VectorRemoval, AStrayJsonFileThatIsNoVectorFileFailsTheRemoval) {
  TempDir root;
  VectorStore store(root.path());
  ASSERT_TRUE(store.append(std::vector<VectorRecord>{make_vector_record("abc", {1.0f, 2.0f})}).ok());
  write_file(root / "settings.json", R"({"theme":"dark"})");
  // No file holds "zzz", yet the pass has to read each file to know that, and so it meets the
  // stray one at the store's root.
  auto removed = remove(store, {"zzz"});
  ASSERT_FALSE(removed.ok());
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(removed.error().rfind("missing field `records`", 0), 0u) << removed.error();
}

}  // namespace
}  // namespace qv::vectors

namespace qv::vectors {
namespace {

// The passes over the whole store ask their stop between files: a pass asked
// to stop after the first file leaves the other files whole and untouched.
TEST(VectorDuplicates, APassAskedToStopEndsBetweenFiles) {
  TempDir root;
  VectorStore store(root.path());
  const auto a = make_vector_record("abc", {1.0f, 0.0f});
  const auto b = make_vector_record("bcd", {1.0f, 2.0f});
  // With both assets in one file there would be no point between files at which to stop.
  ASSERT_NE(bucket_of(root, "abc"), bucket_of(root, "bcd"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store.append(std::vector<VectorRecord>{a, b}).ok());
  int asked = 0;
  // Answers false the first time and true from the second on, which lets exactly one file through.
  // The counter has to go back to 0 before it serves another pass, or that pass would stop before
  // its first file.
  const StopAsked after_one_file = [&asked] { return ++asked > 1; };
  auto ids = store.asset_ids(after_one_file);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->size(), 1u);
  asked = 0;
  auto removed = store.remove_duplicates(after_one_file);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  asked = 0;
  // A stop that is asked for from the start gives success with a count of 0, not an error.
  auto taken = store.remove_assets(std::vector<std::string>{"abc", "bcd"}, [] { return true; });
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(*taken, 0u);
  // The rest is done by a pass that runs to its end.
  auto rest = store.remove_duplicates();
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(*rest, 1u);
  EXPECT_EQ(read_file(bucket_of(root, "abc")), batch_line({a}));
  EXPECT_EQ(read_file(bucket_of(root, "bcd")), batch_line({b}));
}

// A batch appended twice (an embedding run stopped before it recorded the
// batch, then resumed) leaves each asset's records twice; the tidy-up keeps
// the last record of each asset and model version, and search ranks the same.
TEST(VectorDuplicates, KeepsTheLastRecordOfEachAssetAndModelVersion) {
  TempDir root;
  VectorStore store(root.path());
  const auto a_old = make_vector_record("abc", {1.0f, 0.0f});
  const auto a_new = make_vector_record("abc", {0.0f, 1.0f});
  auto other_version = make_vector_record("abc", {1.0f, 1.0f});
  // The version is part of the folder path, so this record lands in a file of its own. It repeats
  // nothing there and must be neither flagged nor removed.
  other_version.model_version = "base-patch16-256";
  other_version.vector_store_id = "abc:v256";
  const auto b = make_vector_record("bcd", {1.0f, 2.0f});
  for (const auto& batch : {std::vector<VectorRecord>{a_old, b}, {other_version}, {a_new, b}}) {
    ASSERT_TRUE(store.append(batch).ok());
  }
  const VectorQuery query{"siglip2_base", "image", {0.0f, 1.0f}, "base-patch16-224", 10};
  auto before = store.search(query);
  ASSERT_TRUE(before.ok()) << before.error();

  // One read of the store names the files that hold repeats.
  auto found = store.survey();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->asset_ids, (std::vector<std::string>{"abc", "bcd"}));
  std::vector<std::filesystem::path> flagged = found->files_with_duplicates;
  // Both lists are sorted because the order in which the survey names files is not part of what is
  // tested.
  std::sort(flagged.begin(), flagged.end());
  std::vector<std::filesystem::path> both = {bucket_of(root, "abc"), bucket_of(root, "bcd")};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(flagged, both);

  auto removed = store.remove_duplicates_in(found->files_with_duplicates);
  ASSERT_TRUE(removed.ok()) << removed.error();
  // The older "abc" vector and the first copy of "bcd" go, one from each file.
  EXPECT_EQ(*removed, 2u);
  auto surveyed_again = store.survey();
  ASSERT_TRUE(surveyed_again.ok()) << surveyed_again.error();
  EXPECT_TRUE(surveyed_again->files_with_duplicates.empty());
  EXPECT_EQ(read_file(bucket_of(root, "abc")), batch_line({a_new}));
  EXPECT_EQ(read_file(bucket_of(root, "bcd")), batch_line({b}));
  auto again = store.remove_duplicates();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);

  auto after = store.search(query);
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), before->size());
  // Search already scores an asset's last record, the one the tidy-up keeps, so even the scores
  // must be equal.
  for (std::size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].asset_id, (*before)[i].asset_id);
    EXPECT_EQ((*after)[i].score, (*before)[i].score);
  }
  auto ids = store.asset_ids();
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"abc", "bcd"}));
  auto none = VectorStore(root / "missing").asset_ids();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qv::vectors

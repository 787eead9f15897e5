// Cosine-similarity search over the vector store.
#include "vectors/vector_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vectors/vector_file.h"
#include "vectors/vector_layout.h"
#include "vectors/vector_listing.h"
#include "support/temp_dir.h"
#include "vector_test_records.h"

namespace qv::vectors {
namespace {

using testing::batch_line;
using testing::make_vector_record;
using testing::TempDir;
using testing::write_file;

// Checks what VectorStore::search answers: ranking, limits, merging of repeated records,
// unreadable input and the reuse of cached data. Tests fill a temporary store through append or
// write its files by hand, then search it with a query from query_of. Expected hits are either
// worked out by hand, computed by score_and_rank_hits over plain records, or taken from a second
// store that has no cached data. Cache tests search once before changing the files, because only
// then is there an older merge that could wrongly be used again. StandingByProcess makes such
// changes from another process.
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "base-patch16-224";

// Leaving the version out searches kVersion only, whereas passing std::nullopt explicitly searches
// across the version folders of the profile.
VectorQuery query_of(std::vector<float> vector, std::uint64_t limit = 10,
                     std::optional<std::string> version = std::string(kVersion)) {
  return VectorQuery{kProfile, "image", std::move(vector), std::move(version), limit};
}

std::vector<std::string> ids_of(const std::vector<VectorSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.asset_id);
  return ids;
}

// ASSERT_TRUE needs a function returning void and leaves only this helper, so after a failed
// append the test is marked as failed but continues.
void append(VectorStore& store, std::vector<VectorRecord> records) {
  auto written = store.append(records);
  ASSERT_TRUE(written.ok()) << written.error();
}

TEST(VectorSearch, RanksByCosineThenAssetIdInByteOrder) {
  TempDir root;
  VectorStore store(root.path());
  append(store, {make_vector_record("a-9", {1.0f, 0.0f}), make_vector_record("a-10", {2.0f, 0.0f}),
                make_vector_record("b", {1.0f, 1.0f}), make_vector_record("c", {-1.0f, 0.0f}),
                make_vector_record("B", {0.0f, 3.0f})});
  auto hits = store.search(query_of({4.0f, 0.0f}));
  ASSERT_TRUE(hits.ok()) << hits.error();
  // Vector length does not count: {1, 0} and {2, 0} both score 1 against {4, 0}. The tie goes to
  // "a-10" because the byte '1' sorts before '9'. Next come 0.707 for "b", 0 for "B" and -1 for
  // "c".
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"a-10", "a-9", "b", "B", "c"}));
  EXPECT_EQ((*hits)[0].score, 1.0f);
  EXPECT_EQ((*hits)[0].vector_store_id, "vec-a-10");
  EXPECT_EQ((*hits)[2].score, 0.70710677f);
  EXPECT_EQ((*hits)[3].score, 0.0f);
  EXPECT_EQ((*hits)[4].score, -1.0f);
}

TEST(VectorSearch, LimitIsAtLeastOneAndAtMostFiveThousand) {
  TempDir root;
  VectorStore store(root.path());
  std::vector<VectorRecord> records;
  // The ids are all different, so 5003 assets could match, three more than the largest answer
  // allowed.
  for (int i = 0; i < 5003; ++i) records.push_back(make_vector_record("a" + std::to_string(i), {1.0f, float(i % 7)}));
  append(store, records);
  struct Case {
    std::uint64_t limit;
    std::size_t hits;
  };
  // A limit of 0 is raised to 1, and 10000 is cut to 5000.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{60, 60}, Case{5000, 5000}, Case{10000, 5000}}) {
    auto hits = store.search(query_of({1.0f, 0.5f}, c.limit));
    ASSERT_TRUE(hits.ok()) << hits.error();
    EXPECT_EQ(hits->size(), c.hits) << "limit " << c.limit;
  }
}

TEST(VectorSearch, TheLastRecordOfAnAssetInReadingOrderIsTheOneScored) {
  TempDir root;
  VectorStore store(root.path());
  const std::filesystem::path version = root / kProfile / kVersion;
  // The legacy shard comes before the bucket files, lines and records in file order.
  write_file(version / "image-2.json",
             [] {
               std::string s = batch_line({make_vector_record("shard-only", {1.0f, 0.0f}),
                                           make_vector_record("abc", {1.0f, 0.0f})});
               // A shard is a single JSON document, so the line feed that ends a batch line is
               // taken off.
               s.pop_back();
               return s;
             }());
  append(store, {make_vector_record("abc", {0.0f, 1.0f}), make_vector_record("abc", {-1.0f, 1.0f})});
  append(store, {make_vector_record("abc", {1.0f, 1.0f})});
  auto hits = store.search(query_of({1.0f, 0.0f}));
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 2u) << "one hit per asset";
  EXPECT_EQ((*hits)[0].asset_id, "shard-only");
  EXPECT_EQ((*hits)[1].asset_id, "abc");
  // The four "abc" records would score 1, 0, -0.707 and 0.707 in reading order, so the score tells
  // which one was used. Had the shard's record won, "abc" would also tie with "shard-only" and be
  // listed first.
  EXPECT_EQ((*hits)[1].score, cosine_score(make_vector_record("abc", {1.0f, 1.0f}), std::vector<float>{1.0f, 0.0f})->score);
}

TEST(VectorSearch, RecordsThatCannotBeScoredGiveNoHit) {
  TempDir root;
  VectorStore store(root.path());
  // Two opposite mismatches: three components that claim to be four, and four that claim to be
  // three. Neither may be scored, although the second has as many components as the query.
  VectorRecord wrong_count = make_vector_record("short", std::vector<float>(3, 1.0f));
  wrong_count.embedding_dim = 4;
  VectorRecord wrong_dim = make_vector_record("claims-3", std::vector<float>(4, 1.0f));
  wrong_dim.embedding_dim = 3;
  const std::filesystem::path bucket = root / kProfile / kVersion / "image-4.buckets" / "00.ndjson";
  // Writing the file directly places these records in the four-dimension folder whatever their
  // claims or buckets. The value 1e39 is spelled out as text because it exceeds the largest float,
  // about 3.4e38. One unusable record must not stop the others in the file from being read.
  write_file(bucket, batch_line({wrong_count, wrong_dim, make_vector_record("zero", {0.0f, 0.0f, 0.0f, 0.0f}),
                                 make_vector_record("ok", {1.0f, 2.0f, 3.0f, 4.0f})}) +
                         R"({"records":[{"vectorStoreId":"v","assetId":"huge","modelProfileId":"p","modelVersion":"m",)"
                         R"("modality":"image","embeddingDim":4,"vector":[1e39,1.0,1.0,1.0]}]})"
                         "\n");
  auto hits = store.search(query_of({1.0f, 1.0f, 1.0f, 1.0f}));
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"ok"});

  struct Case {
    std::vector<float> query;
    const char* why;
  };
  // The two-component query finds nothing because the dimension is part of the folder name, and
  // only image-4.buckets exists here.
  for (const Case& c : {Case{{0.0f, 0.0f, 0.0f, 0.0f}, "all-zero query"}, Case{{1.0f, 1.0f}, "other dimension"}}) {
    auto none = store.search(query_of(c.query));
    ASSERT_TRUE(none.ok()) << c.why << ": " << none.error();
    EXPECT_TRUE(none->empty()) << c.why;
  }
}

TEST(VectorSearch, QueriesAndStoresWithoutHitsAnswerEmptyOrTheirError) {
  TempDir root;
  VectorStore store(root.path());
  append(store, {make_vector_record("a", {1.0f, 0.0f})});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A non-finite component is an error, unlike the cases further down, which are valid questions
  // with an empty answer.
  for (const auto& bad : {std::vector<float>{1.0f, nan}, std::vector<float>{inf, 0.0f}}) {
    auto result = store.search(query_of(bad));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "query vector contains non-finite values");
  }
  struct Case {
    std::filesystem::path store;
    VectorQuery query;
    const char* why;
  };
  // Each case changes one thing against a query that would find "a", so the empty answer can be
  // put down to that one thing.
  const Case empty_cases[] = {
      {root.path(), query_of({}), "query without components"},
      {root / "missing", query_of({1.0f, 0.0f}), "missing store"},
      {root.path(), VectorQuery{"other", "image", {1.0f, 0.0f}, kVersion, 5}, "missing profile"},
      {root.path(), query_of({1.0f, 0.0f}, 5, "other-version"), "missing version"},
      {root.path(), VectorQuery{kProfile, "text", {1.0f, 0.0f}, kVersion, 5}, "other modality"},
  };
  for (const Case& c : empty_cases) {
    auto hits = VectorStore(c.store).search(c.query);
    ASSERT_TRUE(hits.ok()) << c.why << ": " << hits.error();
    EXPECT_TRUE(hits->empty()) << c.why;
  }
}

TEST(VectorSearch, AProfileFolderThatIsAFileGivesNoHitsWithAVersionAndTheIoErrorWithout) {
  TempDir root;
  VectorStore store(root.path());
  // With a version, the search looks for a folder below this file and treats it as absent, like
  // any missing version. Without one, it has to list the profile path itself, and that is what
  // fails.
  write_file(root / kProfile, "not a folder");
  auto with_version = store.search(query_of({1.0f}));
  ASSERT_TRUE(with_version.ok()) << with_version.error();
  EXPECT_TRUE(with_version->empty());
  auto without = store.search(query_of({1.0f}, 5, std::nullopt));
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), "Not a directory");
}

TEST(VectorSearch, ABrokenFileFailsTheSearchWithItsParseText) {
  TempDir root;
  VectorStore store(root.path());
  append(store, {make_vector_record("abc", {1.0f, 0.0f})});
  // "abc" belongs to bucket 11, so this is the file that append has just written, with one good
  // line in it.
  const std::filesystem::path file = root / kProfile / kVersion / "image-2.buckets" / "11.ndjson";
  std::ofstream(file, std::ios::app) << "{\"records\":[{\"vec\n";
  auto hits = store.search(query_of({1.0f, 0.0f}));
  ASSERT_FALSE(hits.ok());
  // Batches are counted from 1, so the damaged second line is batch 2. Only the start of the
  // message is compared; the parser's own words follow it.
  EXPECT_EQ(hits.error().rfind("failed to parse vector append batch 2 in " + file.string() + ": ", 0), 0u)
      << hits.error();
}

TEST(VectorSearch, AnAppendBetweenTwoSearchesIsSeenByTheSecond) {
  TempDir root;
  VectorStore store(root.path());
  append(store, {make_vector_record("a", {1.0f, 0.0f})});
  auto first = store.search(query_of({0.0f, 1.0f}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ids_of(*first), std::vector<std::string>{"a"});
  // The merge is cached per root, profile, version, modality and dimension, joined by colons.
  const std::string key = root.path().string() + ":" + kProfile + ":" + kVersion + ":image:2";
  EXPECT_TRUE(store.merged_cache().contains(key));

  append(store, {make_vector_record("b", {0.0f, 1.0f})});  // lands in another bucket file
  append(store, {make_vector_record("a", {0.0f, -1.0f})});  // re-embeds "a" in its own file
  auto second = store.search(query_of({0.0f, 1.0f}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"b", "a"}));
  // The first record of "a" would score 0 against this query, so -1 proves that its later record
  // replaced it.
  EXPECT_EQ(second->back().score, -1.0f);
}

// The merged records (and the parsed files behind them) are reused while every
// file keeps its path, size and modification time, and rebuilt when either
// changes. A rewrite that keeps both shows which answer came from memory.
TEST(VectorSearch, MergedRecordsAreReusedUntilAFileSizeOrModificationTimeChanges) {
  TempDir root;
  VectorStore store(root.path());
  append(store, {make_vector_record("a", {1.0f, 0.0f})});
  const std::filesystem::path file =
      vector_bucket_file_for(root.path(), VectorFileKey{kProfile, kVersion, "image", 2, "a"});
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto score_of_a = [&]() -> float {
    auto hits = store.search(query_of({1.0f, 0.0f}));
    EXPECT_TRUE(hits.ok()) << hits.error();
    // -2 lies outside the range of a cosine, so a failed search cannot pass for one of the
    // expected scores.
    if (!hits.ok() || hits->size() != 1) return -2.0f;
    return (*hits)[0].score;
  };
  ASSERT_EQ(score_of_a(), 1.0f);
  const auto written_at = std::filesystem::last_write_time(file);

  struct Step {
    std::vector<float> stored;
    std::filesystem::file_time_type modified;
    float expected;
    const char* why;
  };
  // Swapping 1.0 and 0.0 keeps the byte count, so the first step is invisible by size and time and
  // the old score 1 remains. The second step stores the same bytes with a later time and gives 0.
  // In the third, the minus sign makes the file one byte longer while the time stays, giving -1.
  const Step steps[] = {
      {{0.0f, 1.0f}, written_at, 1.0f, "same size and time: the merged records are reused, the file is not read"},
      {{0.0f, 1.0f}, written_at + std::chrono::seconds(5), 0.0f, "a new modification time rebuilds"},
      {{-1.0f, 0.0f}, written_at + std::chrono::seconds(5), -1.0f, "a new size rebuilds even at the same time"},
  };
  for (const Step& step : steps) {
    write_file(file, batch_line({make_vector_record("a", step.stored)}));
    // Writing the file sets a new modification time, so the wanted one has to be set after the
    // write.
    std::filesystem::last_write_time(file, step.modified);
    EXPECT_EQ(score_of_a(), step.expected) << step.why;
  }
}

// The same ids in the same order with bit-identical scores: the search must
// score exactly as the plain reference does, whatever the threads.
::testing::AssertionResult same_ranking(const std::vector<VectorSearchHit>& hits,
                                        const std::vector<VectorSearchHit>& expected) {
  // Comes first so that the loop can index both lists by the same rank.
  if (hits.size() != expected.size()) {
    return ::testing::AssertionFailure() << hits.size() << " hits, expected " << expected.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (hits[i].asset_id != expected[i].asset_id) {
      return ::testing::AssertionFailure() << "rank " << i << ": " << hits[i].asset_id << ", expected "
                                           << expected[i].asset_id;
    }
    // Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal.
    if (std::bit_cast<std::uint32_t>(hits[i].score) != std::bit_cast<std::uint32_t>(expected[i].score)) {
      return ::testing::AssertionFailure() << "rank " << i << ": score " << hits[i].score << ", expected "
                                           << expected[i].score;
    }
  }
  return ::testing::AssertionSuccess();
}

// A forked process that waits to make one change to the store, as the
// embedding worker changes it behind the application's back. It is forked
// before the store under test starts its scoring threads: a child forked
// while another thread holds an allocator lock would hang on its first
// allocation.
class StandingByProcess {
 public:
  // The child blocks on a pipe until the parent either sends one byte, meaning make the change, or
  // closes its end, meaning leave. If the pipe or the fork fails, pid_ is not positive and run()
  // reports false.
  explicit StandingByProcess(std::function<bool()> change) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child first closes its own copy of the write end. While that copy stayed open, the read
    // below could not see end of file and the child would wait forever.
    if (pid_ == 0) {
      ::close(go[1]);
      char byte = 0;
      ssize_t n = 0;
      // A signal may interrupt the read, which is then simply repeated. The child leaves through
      // _exit, so destructors and exit handlers copied from the test process do not run in it. Its
      // status is 0 only if the byte came and the change succeeded.
      while ((n = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      ::_exit(n == 1 && change() ? 0 : 4);
    }
    ::close(go[0]);
    if (pid_ < 0) {
      ::close(go[1]);
      return;
    }
    go_ = go[1];
  }
  StandingByProcess(const StandingByProcess&) = delete;
  StandingByProcess& operator=(const StandingByProcess&) = delete;
  // After run() this does nothing, since the child is already reaped. Otherwise it closes the pipe
  // and waits, so a test that ends early leaves no child behind.
  ~StandingByProcess() { (void)finish(false); }

  // Lets the child make its change; true when it succeeded there.
  bool run() { return finish(true); }

 private:
  // Works once per child: optionally sends the byte, closes the pipe, then waits for the exit.
  // Because it waits, the change is complete on disk when run() returns.
  bool finish(bool let_it_change) {
    // Also keeps waitpid from being called with -1, which would wait for whichever child ends
    // first.
    if (pid_ <= 0) return false;
    if (let_it_change) {
      const char byte = 1;
      while (::write(go_, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(go_);  // without the byte, the child leaves untouched
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so that the destructor neither closes the descriptor again nor
    // waits again.
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Positive only while there is a child to wait for; go_ is an open descriptor during that same
  // time.
  pid_t pid_ = -1;
  int go_ = -1;
};

// A warm search ranks its cached merge while it lists and signs the files, on
// several threads; a change another process made since the last search must
// still decide the next answer, exactly as for a store that never searched.
TEST(VectorSearch, AChangeByAnotherProcessDecidesTheNextWarmAnswer) {
  struct Case {
    const char* what;
    // Runs in the child on a store of its own, so the caches of the store under test learn nothing
    // of it except through the files.
    std::function<bool(const std::filesystem::path& root)> change;
  };
  const auto bucket_file_of = [](const std::filesystem::path& root, const std::string& asset) {
    return vector_bucket_file_for(root, VectorFileKey{kProfile, kVersion, "image", 3, asset});
  };
  const Case cases[] = {
      {"appends a new asset",
       [](const std::filesystem::path& root) {
         VectorStore other(root);
         return other.append(std::vector<VectorRecord>{make_vector_record("new", {1.0f, 0.5f, 0.0f})}).ok();
       }},
      {"appends a re-embedding to an existing file",
       [](const std::filesystem::path& root) {
         VectorStore other(root);
         return other.append(std::vector<VectorRecord>{make_vector_record("asset-7", {-1.0f, 0.0f, 0.0f})}).ok();
       }},
      {"removes an asset",
       [](const std::filesystem::path& root) {
         VectorStore other(root);
         auto removed = other.remove_assets(std::vector<std::string>{"asset-11"});
         return removed.ok() && *removed == 1;
       }},
      {"deletes a bucket file",
       [&](const std::filesystem::path& root) { return std::filesystem::remove(bucket_file_of(root, "asset-3")); }},
      {"appends a line that does not read",
       [&](const std::filesystem::path& root) {
         std::ofstream out(bucket_file_of(root, "asset-5"), std::ios::app);
         out << "{\"broken\n";
         return static_cast<bool>(out);
       }},
  };
  const VectorSearchOptions threads{4};
  for (const Case& c : cases) {
    TempDir root;
    // Declared after root and before the store: the fork happens while no scoring threads of this
    // store exist, and the child is reaped before the folder object is destroyed.
    StandingByProcess other_process([&] { return c.change(root.path()); });
    VectorStore store(root.path());
    std::vector<VectorRecord> records;
    for (int i = 0; i < 40; ++i) {
      records.push_back(make_vector_record("asset-" + std::to_string(i),
                                           {1.0f, static_cast<float>(i) / 40.0f, static_cast<float>(i % 3)}));
    }
    append(store, records);
    // The limit of 50 is above the 41 assets there can be at most, so no changed asset is hidden
    // by the cut.
    const VectorQuery query = query_of({1.0f, 0.4f, 0.1f}, 50);
    // The first search builds the merge, the second answers with it in place. Their equality shows
    // that the starting point is sound before the files change.
    auto cold = store.search(query, threads);
    auto warm = store.search(query, threads);
    ASSERT_TRUE(cold.ok() && warm.ok()) << c.what;
    ASSERT_EQ(*cold, *warm) << c.what;

    ASSERT_TRUE(other_process.run()) << c.what;
    auto after = store.search(query, threads);
    // A new store has only the files to go by, which makes its answer, or its error, the
    // reference.
    VectorStore fresh(root.path());
    auto expected = fresh.search(query, threads);
    // The message is built only when the two differ, and then exactly one of them holds an error:
    // the one that is printed.
    ASSERT_EQ(after.ok(), expected.ok()) << c.what << ": " << (after.ok() ? expected.error() : after.error());
    if (expected.ok()) {
      EXPECT_NE(*after, *warm) << c.what << ": the change must show in the answer";
      EXPECT_EQ(*after, *expected) << c.what;
    } else {
      EXPECT_EQ(after.error(), expected.error()) << c.what;
    }
  }
}

TEST(VectorSearch, WithoutAVersionEveryVersionFolderIsMergedAndTheLaterListedWins) {
  TempDir root;
  VectorStore store(root.path());
  append(store, {make_vector_record("shared", {1.0f, 0.0f}, kProfile, "v1"),
                make_vector_record("only-1", {1.0f, 1.0f}, kProfile, "v1")});
  append(store, {make_vector_record("shared", {-1.0f, 0.0f}, kProfile, "v2"),
                make_vector_record("only-2", {0.0f, 1.0f}, kProfile, "v2")});
  write_file(root / kProfile / "stray.json", "{}");  // not a folder: passed over
  // Which folder the platform lists last decides the winner.
  std::string last_listed;
  // Directory order is unspecified, so the test finds out which version comes last instead of
  // assuming "v2".
  for (const auto& entry : std::filesystem::directory_iterator(root / kProfile)) {
    if (entry.is_directory()) last_listed = entry.path().filename().string();
  }
  auto hits = store.search(query_of({1.0f, 0.0f}, 10, std::nullopt));
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  // 0 is neither of the possible scores, so a missing "shared" hit fails the check below.
  float shared_score = 0.0f;
  for (const auto& h : *hits) {
    if (h.asset_id == "shared") shared_score = h.score;
  }
  EXPECT_EQ(shared_score, last_listed == "v1" ? 1.0f : -1.0f);
}

TEST(VectorSearch, AnUntrustedMergedCacheIsBypassedAndTheAnswerIsTheSame) {
  TempDir root;
  VectorStore store(root.path());
  append(store, {make_vector_record("a", {1.0f, 0.0f}), make_vector_record("b", {0.5f, 0.5f})});
  auto trusted = store.search(query_of({1.0f, 0.2f}));
  store.merged_cache().poison_for_testing(true);
  // Appended while the cache is marked as poisoned. An answer from the earlier merge would lack
  // "c", which has the direction of the query and so must rank first.
  append(store, {make_vector_record("c", {1.0f, 0.2f})});
  auto bypassed = store.search(query_of({1.0f, 0.2f}));
  // Undone before the assertions, so a failing one does not leave the mark set.
  store.merged_cache().poison_for_testing(false);
  ASSERT_TRUE(trusted.ok());
  ASSERT_TRUE(bypassed.ok()) << bypassed.error();
  EXPECT_EQ(ids_of(*trusted), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_of(*bypassed), (std::vector<std::string>{"c", "a", "b"}));
}

// The search scores eight records per SIMD step over the file blocks; the
// plain record-by-record definition must give the very same hits and bits.
TEST(VectorSearch, VectorisedRankingEqualsThePlainDefinitionBitForBit) {
  TempDir root;
  VectorStore store(root.path());
  // The fixed seed gives the same numbers on each run, so a mismatch can be reproduced.
  std::mt19937 random(12345);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t dims[] = {1, 3, 8, 37, 128};
  for (std::size_t d : dims) {
    std::vector<VectorRecord> records;
    for (int i = 0; i < 700; ++i) {
      std::vector<float> v(d);
      // Every fifth vector is scaled to about 1e-20. Squares of such values are near 1e-40, below
      // the smallest normal float, where differences in rounding or in the order of summing show
      // up.
      for (float& x : v) x = normal(random) * (i % 5 == 0 ? 1e-20f : 1.0f);
      if (i % 97 == 0) v.assign(d, 0.0f);
      // Re-embeddings, duplicates and mismatched dimensions mixed in.
      records.push_back(make_vector_record("asset-" + std::to_string(i % 530), std::move(v)));
    }
    append(store, records);
    VectorRecord odd = make_vector_record("odd", std::vector<float>(d + 1, 0.5f));
    odd.embedding_dim = d;
    const std::filesystem::path odd_file = root / kProfile / kVersion / ("image-" + std::to_string(d) + ".buckets") / "00.ndjson";
    // Has d + 1 components but claims d, and is written past the store's append. The append above
    // has already created the folder, which ofstream would not do.
    std::ofstream(odd_file, std::ios::app) << batch_line({odd});

    std::vector<float> query(d);
    for (float& x : query) x = normal(random);
    auto files = list_vector_files(root / kProfile / kVersion, "image", d);
    ASSERT_TRUE(files.ok());
    std::vector<VectorRecord> all;
    // Loading the files in listed order and keeping their records in file order gives the reading
    // order on which "last record" depends.
    for (const auto& f : *files) {
      auto r = load_vector_file(f);
      ASSERT_TRUE(r.ok()) << r.error();
      all.insert(all.end(), r->begin(), r->end());
    }
    // The plain definition over one record per asset (the last one).
    std::vector<VectorRecord> last;
    // Walking backwards, the first record met for an asset is its last one in reading order. The
    // reversed result does not matter, as ranking sorts it.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      bool seen = false;
      for (const auto& l : last) seen |= l.asset_id == it->asset_id;
      if (!seen) last.push_back(*it);
    }
    // 5000 is more than the number of assets and so compares the full ranking; the small limits
    // test the choice of the best few.
    for (std::uint64_t limit : {1u, 7u, 60u, 5000u}) {
      const auto expected = score_and_rank_hits(last, query, effective_vector_search_limit(limit));
      for (std::size_t threads : {1u, 4u}) {
        auto hits = store.search(query_of(query, limit), VectorSearchOptions{threads});
        ASSERT_TRUE(hits.ok()) << hits.error();
        EXPECT_TRUE(same_ranking(*hits, expected)) << "d=" << d << " limit=" << limit << " threads " << threads;
      }
    }
  }
}

// One bucket file of more than 2,048 records (over 256 steps of eight) must
// still rank every record: a file that big is reached at about 130,000 assets.
TEST(VectorSearch, ALargeBucketFileRanksEveryRecord) {
  TempDir root;
  VectorStore store(root.path());
  std::mt19937 random(777);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr std::size_t kRecords = 4500;
  constexpr std::size_t kDim = 8;
  std::vector<VectorRecord> records;
  for (int i = 0; records.size() < kRecords; ++i) {
    std::string id = "asset-" + std::to_string(i);
    // Only ids of bucket 3 are kept, so all 4500 records land in one file. Each id occurs once, so
    // the records themselves can serve as the reference without merging.
    if (vector_bucket_of(id) != 3) continue;
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(random);
    records.push_back(make_vector_record(std::move(id), std::move(v)));
  }
  append(store, records);
  auto files = list_vector_files(root / kProfile / kVersion, "image", kDim);
  ASSERT_TRUE(files.ok());
  // Without this check, a change in how ids are spread could quietly turn the test into one over
  // several small files.
  ASSERT_EQ(files->size(), 1u);

  for (int q = 0; q < 3; ++q) {
    std::vector<float> query(kDim);
    for (float& x : query) x = normal(random);
    // 5000 exceeds the 4500 records, so that round compares every one of them.
    for (std::uint64_t limit : {1u, 50u, 5000u}) {
      const auto expected = score_and_rank_hits(records, query, effective_vector_search_limit(limit));
      // On several threads the file's units are shared out among them.
      for (std::size_t threads : {1u, 4u}) {
        auto hits = store.search(query_of(query, limit), VectorSearchOptions{threads});
        ASSERT_TRUE(hits.ok()) << hits.error();
        ASSERT_TRUE(same_ranking(*hits, expected)) << "limit " << limit << " threads " << threads;
      }
    }
  }
}

TEST(VectorScoring, CosineScoreFollowsTheDefinition) {
  const std::vector<float> q = {3.0f, 4.0f};
  EXPECT_EQ(cosine_score(make_vector_record("a", {3.0f, 4.0f}), q)->score, 1.0f);
  // The products are -12 and 12, so the sum is exactly 0: a right angle is a valid score, unlike
  // the empty results below.
  EXPECT_EQ(cosine_score(make_vector_record("a", {-4.0f, 3.0f}), q)->score, 0.0f);
  EXPECT_EQ(cosine_score(make_vector_record("a", {6.0f, 8.0f}), q)->score, 1.0f) << "stored vectors need not be unit length";
  // A zero vector has length 0 and thus no direction to compare, so there is no score at all.
  EXPECT_FALSE(cosine_score(make_vector_record("a", {0.0f, 0.0f}), q));
  EXPECT_FALSE(cosine_score(make_vector_record("a", {1.0f, 2.0f, 3.0f}), q));
  // 1e30 times 1e30 is 1e60, far beyond the float range, so the sums stop being finite and the
  // record is left out instead of being ranked by a meaningless number.
  EXPECT_FALSE(cosine_score(make_vector_record("a", {1e30f, 1e30f}), std::vector<float>{1e30f, -1e30f}))
      << "overflowing sums give a non-finite score";
}

}  // namespace
}  // namespace qv::vectors

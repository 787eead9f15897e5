// store_embeddings and record_embedding_error: the `embeddings` rows of
// finished and failed embeddings and the completion of their jobs.
#include "catalogue/embedding_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/embedding_jobs.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::insert_asset;
using qv::testing::insert_location;

// Fills the same key parts (asset, profile, version, modality) as the jobs started in SetUp, so
// storing the record also completes that job. read_signature keeps its default; only the rescan
// test sets it.
CompletedEmbedding completed(const std::string& asset_id, std::uint64_t dim = 768) {
  return {.asset_id = asset_id,
          .vector_store_id = asset_id + ":siglip2_base:v1:image",
          .provider_id = "local_onnx",
          .model_profile_id = "siglip2_base",
          .model_name = "google/siglip2",
          .model_version = "v1",
          .modality = "image",
          .runtime_provider = "cpu",
          .embedding_dim = dim};
}

// Uses the same key parts as completed(), so a failure and a result for one asset land in the same
// row, for instance a1:siglip2_base:v1:image. It carries no vector id, dimension or runtime
// provider.
EmbeddingFailure failure(const std::string& asset_id, const std::string& message) {
  return {.key = {asset_id, "siglip2_base", "v1", "image"},
          .provider_id = "local_onnx",
          .model_name = "google/siglip2",
          .message = message};
}

class EmbeddingRecordsTest : public qv::testing::LibrariesTest {
 protected:
  // The base setup has to run first, because the loop works on its conn_ and catalogue_. A fatal
  // failure here makes GoogleTest skip the test body, so the tests can rely on both jobs being
  // started.
  void SetUp() override {
    LibrariesTest::SetUp();
    for (const char* id : {"a1", "a2"}) {
      insert_asset(conn_, {.id = id, .file_name = std::string(id) + ".jpg", .file_size = 1});
      insert_location(conn_, id, "lib", std::string("/lib/") + id + ".jpg");
      // Leaves one running job per asset with no error and no finish time. That is the
      // "a1|running|NULL|0" the rollback tests expect to find again.
      ASSERT_TRUE(start_embedding_job(catalogue_.sqlite_path(), {id, "siglip2_base", "v1", "image"}).ok());
    }
  }

  // created_at is reduced to 1 or 0, since its value changes from run to run and the other columns
  // can be compared exactly.
  std::vector<std::string> embeddings() {
    return dump_rows(conn_,
                     "SELECT id, asset_id, vector_store_id, provider_id, model_profile_id, model_name, model_version,"
                     " embedding_dim, modality, runtime_provider, status, created_at IS NOT NULL, error"
                     " FROM embeddings ORDER BY id");
  }
  // Job ids begin with "embedding:" and the asset id, so ordering by id puts a1 before a2.
  std::vector<std::string> job_states() {
    return dump_rows(conn_, "SELECT asset_id, status, error, finished_at IS NOT NULL FROM index_jobs ORDER BY id");
  }
};

TEST(EmbeddingRowIds, TheRowIdIsTheJobIdWithoutItsPrefix) {
  const EmbeddingKey key{"asset-1", "siglip2_base", "base-patch16-224", "image"};
  EXPECT_EQ(embedding_row_id(key), "asset-1:siglip2_base:base-patch16-224:image");
  // Ties the two id builders together: a change to the format of one without the other breaks this
  // equality.
  EXPECT_EQ("embedding:" + embedding_row_id(key), embedding_job_id(key));
}

TEST(StoreEmbeddingsWithoutRecords, AnEmptyBatchSucceedsWithoutOpeningTheCatalogue) {
  qv::testing::TempDir dir;
  const std::filesystem::path path = dir / "never-created.sqlite3";
  EXPECT_TRUE(store_embeddings(path, {}).ok());
  // The missing file is the evidence: a call that opened the path and created the database would
  // have left it behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EmbeddingRecordsTest, AResultForContentARescanReplacedIsNotStoredAndItsJobIsQueuedAgain) {
  // There is no WHERE, so both assets start with the signature that both records claim to have
  // read.
  exec_ok(conn_, "UPDATE assets SET partial_hash = '100:1700000000'");
  CompletedEmbedding unchanged = completed("a1");
  unchanged.read_signature = ReadSignature{"100:1700000000"};
  CompletedEmbedding replaced = completed("a2");
  replaced.read_signature = ReadSignature{"100:1700000000"};
  // The file was rewritten and rescanned while the job ran.
  exec_ok(conn_, "UPDATE assets SET partial_hash = '90:1700000555' WHERE id = 'a2'");

  // The answer has one flag per record in input order, true where the asset still has the
  // signature that was read. Here a1 still matches, while a2 now holds 90:1700000555.
  auto current = hold_back_replaced_content(catalogue_.sqlite_path(), {unchanged, replaced});
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(*current, (std::vector<bool>{true, false}));

  // store_embeddings checks again, for a rescan between the two.
  ASSERT_TRUE(store_embeddings(catalogue_.sqlite_path(), {unchanged, replaced}).ok());
  // The call above succeeded although a2 was left out: a replaced file is not an error and does
  // not hold back the rest of the batch.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, status FROM embeddings ORDER BY asset_id"),
            std::vector<std::string>{"a1|ready"});
  // The job of a2 goes back to queued instead of completed, so the new content can still get its
  // embedding.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, status FROM index_jobs ORDER BY asset_id"),
            (std::vector<std::string>{"a1|completed", "a2|queued"}));
  // A signature read as null matches only a null one.
  exec_ok(conn_, "UPDATE assets SET partial_hash = NULL WHERE id = 'a2'");
  // An empty ReadSignature stands for a null that was read. A plain SQL "=" is not true for two
  // nulls, so the comparison has to treat them as equal explicitly.
  replaced.read_signature = ReadSignature{};
  EXPECT_EQ(*hold_back_replaced_content(catalogue_.sqlite_path(), {replaced}), std::vector<bool>{true});
}

TEST_F(EmbeddingRecordsTest, ABatchWritesReadyRowsAndCompletesTheirJobs) {
  // Plants an old message in both jobs, so the NULL expected below shows that completion clears
  // the error column.
  exec_ok(conn_, "UPDATE index_jobs SET error = 'stale text'");
  // UINT64_MAX does not fit SQLite's signed 64-bit integer. The expected row holds
  // 9223372036854775807, so the dimension is capped at the largest signed value and does not wrap
  // to -1.
  ASSERT_TRUE(store_embeddings(catalogue_.sqlite_path(), {completed("a1"), completed("a2", UINT64_MAX)}).ok());
  EXPECT_EQ(embeddings(),
            (std::vector<std::string>{
                "a1:siglip2_base:v1:image|a1|a1:siglip2_base:v1:image|local_onnx|siglip2_base|google/siglip2|v1|768|"
                "image|cpu|ready|1|NULL",
                "a2:siglip2_base:v1:image|a2|a2:siglip2_base:v1:image|local_onnx|siglip2_base|google/siglip2|v1|"
                "9223372036854775807|image|cpu|ready|1|NULL",
            }));
  EXPECT_EQ(job_states(), (std::vector<std::string>{"a1|completed|NULL|1", "a2|completed|NULL|1"}));
}

TEST_F(EmbeddingRecordsTest, ARecordWithoutAJobIsStoredAndNoJobIsInvented) {
  // Storing only updates a job that exists. With the one for a2 deleted, the job list must still
  // hold a1 alone, and a1 must still be running.
  exec_ok(conn_, "DELETE FROM index_jobs WHERE asset_id = 'a2'");
  ASSERT_TRUE(store_embeddings(catalogue_.sqlite_path(), {completed("a2")}).ok());
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, status FROM embeddings"), (std::vector<std::string>{"a2|ready"}));
  EXPECT_EQ(job_states(), (std::vector<std::string>{"a1|running|NULL|0"}));
}

TEST_F(EmbeddingRecordsTest, AFailingRecordRollsBackTheWholeBatch) {
  // The valid record comes first and the unknown asset second, so an implementation that committed
  // record by record would leave a row for a1.
  ASSERT_TRUE(store_embeddings(catalogue_.sqlite_path(), {completed("a1"), completed("not-an-asset")}).error() ==
              "FOREIGN KEY constraint failed");
  EXPECT_TRUE(embeddings().empty());
  EXPECT_EQ(job_states(), (std::vector<std::string>{"a1|running|NULL|0", "a2|running|NULL|0"}));

  // A job update that fails after every insert went through also undoes the inserts.
  exec_ok(conn_, "CREATE TRIGGER refuse_completion BEFORE UPDATE ON index_jobs WHEN NEW.asset_id = 'a2'"
                 " BEGIN SELECT RAISE(ABORT, 'completion refused'); END;");
  auto stored = store_embeddings(catalogue_.sqlite_path(), {completed("a1"), completed("a2")});
  ASSERT_FALSE(stored.ok());
  // The trigger's text arrives unchanged as the error. RAISE(ABORT) backs out only the statement
  // that fired it, so the empty table below needs a rollback of the whole transaction.
  EXPECT_EQ(stored.error(), "completion refused");
  EXPECT_TRUE(embeddings().empty());
  EXPECT_EQ(job_states(), (std::vector<std::string>{"a1|running|NULL|0", "a2|running|NULL|0"}));
}

TEST_F(EmbeddingRecordsTest, AnErrorRowBecomesReadyAgainWhenStored) {
  ASSERT_TRUE(record_embedding_error(catalogue_.sqlite_path(), failure("a1", "decoder crashed")).ok());
  // A failure with no earlier row creates one with an empty vector_store_id, dimension 0 and a
  // NULL runtime provider.
  EXPECT_EQ(embeddings(), (std::vector<std::string>{"a1:siglip2_base:v1:image|a1||local_onnx|siglip2_base|"
                                                    "google/siglip2|v1|0|image|NULL|error|1|decoder crashed"}));
  // 512 and "cuda" differ from the helper's defaults, so the row compared below can only have got
  // them from this record.
  auto record = completed("a1", 512);
  record.runtime_provider = "cuda";
  ASSERT_TRUE(store_embeddings(catalogue_.sqlite_path(), {record}).ok());
  EXPECT_EQ(embeddings(), (std::vector<std::string>{"a1:siglip2_base:v1:image|a1|a1:siglip2_base:v1:image|local_onnx|"
                                                    "siglip2_base|google/siglip2|v1|512|image|cuda|ready|1|NULL"}));
}

TEST_F(EmbeddingRecordsTest, AFailureOverAReadyRowKeepsItsVector) {
  ASSERT_TRUE(store_embeddings(catalogue_.sqlite_path(), {completed("a1")}).ok());
  ASSERT_TRUE(record_embedding_error(catalogue_.sqlite_path(), failure("a1", "Embedding timed out after 30 seconds.")).ok());
  // Only status and error differ from the ready row. The vector id, the 768 and "cpu" survive,
  // although the failure record has none of them to offer.
  EXPECT_EQ(embeddings(), (std::vector<std::string>{"a1:siglip2_base:v1:image|a1|a1:siglip2_base:v1:image|local_onnx|"
                                                    "siglip2_base|google/siglip2|v1|768|image|cpu|error|1|"
                                                    "Embedding timed out after 30 seconds."}));
}

TEST_F(EmbeddingRecordsTest, RecordingAnErrorForAnUnknownAssetFails) {
  auto recorded = record_embedding_error(catalogue_.sqlite_path(), failure("ghost", "x"));
  ASSERT_FALSE(recorded.ok());
  // The foreign key on the asset stops the insert, so a failure for an unknown asset is reported
  // to the caller and leaves no orphan row.
  EXPECT_EQ(recorded.error(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(embeddings().empty());
}

}  // namespace
}  // namespace qv::catalogue

// The summary and folder counts, taken by one merge of sorted asset ids,
// against their definitions written as plain joins, on catalogues of every
// shape a random mix of rows gives: assets of every status at several paths
// in libraries of every status, thumbnails, vectors and jobs in every state.
#include "catalogue/asset_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalogue/indexing_summary.h"
#include "catalogue/query.h"
#include "catalogue/source_folders.h"
#include "catalogue_test_support.h"
#include "planner_statistics.h"

namespace qv::catalogue {
namespace {

using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// A small linear congruential generator: the same catalogue for a seed on
// every machine.
class Draw {
 public:
  // Runs one step of the generator over the seed, so neighbouring seeds such as 1 and 2 start a
  // whole multiplier apart. The arithmetic wraps modulo 2^64, which is defined for unsigned types.
  explicit Draw(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  std::uint64_t below(std::uint64_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator with a power-of-two modulus repeat in short cycles, so the
    // lowest 33 are dropped before the remainder is taken. n is the divisor and must not be zero.
    return (state_ >> 33) % n;
  }
  // N is deduced from the array. An entry listed twice is twice as likely to be drawn, which is
  // how the tables below set their weights.
  template <typename T, std::size_t N>
  const T& pick(const T (&options)[N]) {
    return options[below(N)];
  }

 private:
  std::uint64_t state_;
};

std::uint64_t count(Connection& conn, const std::string& sql) {
  auto counted = count_rows(conn, sql);
  EXPECT_TRUE(counted.ok()) << sql << ": " << counted.error();
  return counted.ok() ? *counted : 0;
}

// ASSERT_TRUE leaves only this helper on failure, and fill_randomly would carry on with its next
// insert; the test stops because it wraps the whole fill in ASSERT_NO_FATAL_FAILURE.
void run(Connection& conn, const std::string& sql, Params params) {
  auto done = execute(conn, sql, params);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
}

// Libraries of every status, and assets with ids of different lengths and
// shared beginnings (the merge compares them as the indexes sort them).
void fill_randomly(Connection& conn, std::uint64_t seed) {
  Draw draw(seed);
  // Entry i is the status of library lib-i. Each library gets its own updated_at, 2024-01-01 for
  // lib-0 up to 2024-01-05 for lib-4, so the folder list, sorted newest first, has only one
  // possible order.
  const char* const library_statuses[] = {"active", "active", "paused", "missing", "removed"};
  for (int i = 0; i < 5; ++i) {
    run(conn,
        "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at)"
        " VALUES (?1, ?1, '/' || ?1, ?2, '2024-01-01', '2024-01-0' || ?3)",
        {"lib-" + std::to_string(i), library_statuses[i], static_cast<std::int64_t>(1 + i)});
  }
  // "Removed" differs from the hidden word "removed" only in its capital, and such an asset still
  // counts as listable because SQLite compares text case-sensitively by default.
  const char* const asset_statuses[] = {"discovered", "discovered", "discovered", "indexed", "archived",
                                        "Removed",    "deleted",    "missing",    "removed"};
  const char* const id_forms[] = {"a", "a-", "ab", "b", "A", "z9"};
  const int assets = 60 + static_cast<int>(draw.below(120));
  for (int i = 0; i < assets; ++i) {
    // The trailing loop index makes each id unique even when form and number repeat, as in
    // "ab417-3" and "ab417-9". The forms "a", "a-" and "ab" put a digit, a dash or a letter at the
    // same position, where a merge that ordered ids differently from the indexes would lose its
    // place.
    const std::string id =
        std::string(draw.pick(id_forms)) + std::to_string(draw.below(1000)) + "-" + std::to_string(i);
    run(conn,
        "INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) VALUES (?1, ?1, '2024', '2024', ?2)",
        {id, draw.pick(asset_statuses)});
    // Zero to three paths, each current three times in four. The same library can be drawn twice,
    // so an asset may have two current paths in one library and must still count once in that
    // folder.
    const auto locations = draw.below(4);
    for (std::uint64_t k = 0; k < locations; ++k) {
      run(conn,
          "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
          " VALUES (?1 || '@' || ?2, ?1, ?3, '/p/' || ?1 || ?2, ?4, '2024', '2024')",
          {id, static_cast<std::int64_t>(k), "lib-" + std::to_string(draw.below(5)),
           static_cast<std::int64_t>(draw.below(4) != 0)});
    }
    const char* const thumbnail_statuses[] = {"", "ready", "ready", "error", "ignored"};
    if (const std::string status = draw.pick(thumbnail_statuses); !status.empty()) {
      run(conn, "INSERT INTO thumbnails (asset_id, thumb_path, status) VALUES (?1, '/t/' || ?1, ?2)", {id, status});
    }
    const char* const embedding_statuses[] = {"ready", "ready", "error", "queued"};
    const char* const profiles[] = {"siglip2_base", "nomic_v15"};
    const auto embeddings = draw.below(3);
    for (std::uint64_t k = 0; k < embeddings; ++k) {
      // The id is made of asset and profile, so a second draw of the same profile repeats it; OR
      // IGNORE then keeps the row already there instead of failing the fill.
      run(conn,
          "INSERT OR IGNORE INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id,"
          " model_name, model_version, embedding_dim, modality, status, created_at)"
          " VALUES (?1 || ':' || ?2, ?1, ?3, 'local_onnx', ?2, 'm', 'v1', 4, 'image', ?4, '2024')",
          {id, draw.pick(profiles), draw.below(2) ? "vec" : "", draw.pick(embedding_statuses)});
    }
    // SQLite's LIKE ignores ASCII case, so "EMBEDDING_IMAGE" has to count as an embedding job,
    // while "thumbnail" belongs to the other jobs.
    const char* const job_types[] = {"embedding_image", "embedding_text", "EMBEDDING_IMAGE", "thumbnail"};
    const char* const job_statuses[] = {"queued", "running", "completed", "error", "ignored"};
    const auto jobs = draw.below(3);
    for (std::uint64_t k = 0; k < jobs; ++k) {
      // Attempts run from 0 to 4, on both sides of the limit of 3 in the failure rules.
      run(conn,
          "INSERT INTO index_jobs (id, asset_id, job_type, status, attempts, created_at, updated_at)"
          " VALUES (?1 || '#' || ?2, ?1, ?3, ?4, ?5, '2024', '2024')",
          {id, static_cast<std::int64_t>(k), draw.pick(job_types), draw.pick(job_statuses),
           static_cast<std::int64_t>(draw.below(5))});
    }
    if (draw.below(6) == 0) {
      run(conn,
          "INSERT INTO error_items (id, asset_id, stage, error_kind, message, status, created_at, updated_at)"
          " VALUES ('item-' || ?1, ?1, 'scan', 'k', 'm', ?2, '2024', '2024')",
          {id, draw.below(2) ? "open" : "resolved"});
    }
  }
  // Failures about no asset.
  run(conn,
      "INSERT INTO index_jobs (id, job_type, status, attempts, created_at, updated_at)"
      " VALUES ('scan-lib-0', 'scan_library', ?1, 1, '2024', '2024')",
      {draw.below(2) ? "error" : "completed"});
  run(conn,
      "INSERT INTO error_items (id, stage, error_kind, message, status, created_at, updated_at)"
      " VALUES ('folder', 'scan', 'folder_unreadable', 'm', ?1, '2024', '2024')",
      {draw.below(2) ? "open" : "resolved"});
}

// The definitions, as plain joins.
const std::string kCurrentActive =
    "EXISTS (SELECT 1 FROM asset_locations l JOIN libraries lib ON lib.id = l.library_id"
    " WHERE l.asset_id = a.id AND l.is_current = 1 AND lib.status = 'active')";
const std::string kListable = "a.status NOT IN ('deleted', 'missing', 'removed')";
// A row in error still counts while its vector_store_id is not empty, so an asset can have a
// usable vector and a failed embedding at once.
const std::string kUsableVector =
    "EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = a.id"
    " AND (e.status = 'ready' OR (e.status = 'error' AND e.vector_store_id <> '')))";
// Counts assets, not jobs: two failing embedding jobs of one asset add 1. The rule goes in
// parentheses because its OR binds more loosely than the ANDs around it.
std::string failed_jobs(const std::string& rule) {
  return "SELECT COUNT(DISTINCT a.id) FROM index_jobs j JOIN assets a ON a.id = j.asset_id"
         " WHERE j.job_type LIKE 'embedding_%' AND (" + rule + ") AND " + kListable + " AND " + kCurrentActive +
         " AND NOT " + kUsableVector;
}
const std::string kUnresolvableRule = "j.status IN ('error', 'ignored') OR j.attempts >= 3";
// An ignored job with 4 attempts meets the unresolvable rule but not this one, so it can lower
// pending without raising errors; a queued job with 3 attempts meets both.
const std::string kFailedRule = "j.status = 'error' OR (j.status <> 'ignored' AND j.attempts >= 3)";

std::string expected_summary(Connection& conn) {
  const auto discovered = count(conn, "SELECT COUNT(*) FROM assets a WHERE " + kCurrentActive);
  const auto thumbnails = count(conn, "SELECT COUNT(*) FROM assets a WHERE " + kCurrentActive +
                                          " AND EXISTS (SELECT 1 FROM thumbnails t WHERE t.asset_id = a.id"
                                          " AND t.status = 'ready')");
  const auto indexed = count(
      conn, "SELECT COUNT(*) FROM assets a WHERE " + kCurrentActive + " AND " + kListable + " AND " + kUsableVector);
  const auto unresolvable = count(conn, failed_jobs(kUnresolvableRule));
  const auto failed = count(conn, failed_jobs(kFailedRule));
  // Counts joined rows rather than jobs: a failed job whose asset has two current paths in active
  // libraries counts twice. A job without an asset matches no location, and the LEFT JOIN keeps it
  // as one row.
  const auto other_jobs =
      count(conn,
            "SELECT COUNT(*) FROM index_jobs j LEFT JOIN asset_locations l ON l.asset_id = j.asset_id"
            " AND l.is_current = 1 AND l.library_id IN (SELECT id FROM libraries WHERE status = 'active')"
            " WHERE j.status = 'error' AND j.job_type NOT LIKE 'embedding_%' AND (j.asset_id IS NULL OR l.id IS NOT NULL)");
  const auto thumbnail_errors = count(conn, "SELECT COUNT(*) FROM thumbnails t JOIN assets a ON a.id = t.asset_id"
                                            " WHERE t.status = 'error' AND " + kCurrentActive);
  const auto items = count(conn, "SELECT COUNT(*) FROM error_items WHERE status <> 'resolved'");
  const auto errors = failed + other_jobs + thumbnail_errors + items;
  // UNION drops equal pairs, so an asset with a failed embedding, a failed thumbnail and an open
  // item counts once. The first column keeps asset ids apart from job and item ids with the same
  // text.
  const auto error_assets = count(
      conn,
      "SELECT COUNT(*) FROM (SELECT 'asset', j.asset_id FROM index_jobs j JOIN assets a ON a.id = j.asset_id"
      " WHERE j.job_type LIKE 'embedding_%' AND (" + kFailedRule + ") AND " + kListable + " AND " + kCurrentActive +
      " AND NOT " + kUsableVector +
      " UNION SELECT CASE WHEN j.asset_id IS NULL THEN 'job' ELSE 'asset' END, COALESCE(j.asset_id, j.id)"
      " FROM index_jobs j LEFT JOIN assets a ON a.id = j.asset_id WHERE j.status = 'error'"
      " AND j.job_type NOT LIKE 'embedding_%' AND (j.asset_id IS NULL OR " + kCurrentActive + ")"
      " UNION SELECT 'asset', a.id FROM thumbnails t JOIN assets a ON a.id = t.asset_id"
      " WHERE t.status = 'error' AND " + kCurrentActive +
      " UNION SELECT CASE WHEN COALESCE(e.asset_id, '') = '' THEN 'item' ELSE 'asset' END,"
      " CASE WHEN COALESCE(e.asset_id, '') = '' THEN e.id ELSE e.asset_id END"
      " FROM error_items e WHERE e.status <> 'resolved')");
  // The counts are unsigned, so both subtractions are guarded against wrapping. With 10
  // discovered, 4 indexed and 2 unresolvable, pending is 4. Indexed and unresolvable assets are
  // separate subsets of the discovered ones, so a guard takes effect only after a count has failed
  // and given 0.
  const auto not_indexed = discovered > indexed ? discovered - indexed : 0;
  const auto pending = not_indexed > unresolvable ? not_indexed - unresolvable : 0;
  return "discovered=" + std::to_string(discovered) + " thumbnails=" + std::to_string(thumbnails) +
         " indexed=" + std::to_string(indexed) + " pending=" + std::to_string(pending) +
         " errors=" + std::to_string(errors) + " error_assets=" + std::to_string(errors > 0 ? error_assets : 0);
}

// Must give the fields in the same order and spelling as expected_summary, since the two texts are
// compared whole; a mismatch then prints all six numbers together.
std::string summary_of(const IndexingSummary& s) {
  return "discovered=" + std::to_string(s.discovered) + " thumbnails=" + std::to_string(s.thumbnails) +
         " indexed=" + std::to_string(s.indexed) + " pending=" + std::to_string(s.pending) +
         " errors=" + std::to_string(s.errors) + " error_assets=" + std::to_string(s.error_assets);
}

// Each listed library with its two counts, as the plain joins give them.
std::vector<std::string> expected_folders(Connection& conn) {
  // Unlike the summary, these counts ignore the asset's status, and the library may be missing as
  // well as active. dump_rows joins the columns with "|", the form that folders_of builds.
  return qv::testing::dump_rows(
      conn,
      "SELECT lib.id, (SELECT COUNT(DISTINCT l.asset_id) FROM asset_locations l WHERE l.library_id = lib.id"
      " AND l.is_current = 1), (SELECT COUNT(DISTINCT a.id) FROM asset_locations l JOIN assets a ON a.id = l.asset_id"
      " WHERE l.library_id = lib.id AND l.is_current = 1 AND " + kUsableVector + ")"
      " FROM libraries lib WHERE lib.status IN ('active', 'missing') ORDER BY lib.updated_at DESC, lib.name");
}

std::vector<std::string> folders_of(const std::vector<SourceFolder>& folders) {
  std::vector<std::string> lines;
  for (const auto& folder : folders) {
    lines.push_back(folder.id + "|" + std::to_string(folder.discovered) + "|" + std::to_string(folder.indexed));
  }
  return lines;
}

TEST(AssetCounts, EveryCountIsItsDefinitionOnCataloguesOfEveryShape) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FreshCatalogue catalogue;
    auto conn = catalogue.connect();
    // One transaction spares a commit per insert. COMMIT has to come before the second connection
    // reads, as that one sees committed rows only.
    exec_ok(conn, "BEGIN");
    ASSERT_NO_FATAL_FAILURE(fill_randomly(conn, seed));
    exec_ok(conn, "COMMIT");
    const qv::testing::PlannerStatistics kind = qv::testing::kEveryPlannerStatistics[seed % 3];
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn, kind));
    // SQLite reads planner statistics when it loads the schema, so the counts run on a connection
    // opened after the statistics were written.
    auto planned = catalogue.connect();

    auto summary = load_indexing_summary(planned, "Balanced");
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary_of(*summary), expected_summary(conn)) << qv::testing::describe(kind);

    auto folders = list_source_folders(planned);
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(folders_of(*folders), expected_folders(conn));

    auto state = load_library_state(planned, "Balanced");
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(summary_of(state->indexing_summary), summary_of(*summary));
    EXPECT_EQ(folders_of(state->source_folders), expected_folders(conn));
  }
}

}  // namespace
}  // namespace qv::catalogue

// Cosine-similarity search over the vector store (see vector_search.h).
#include "vectors/vector_search.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <system_error>

#include "core/ids.h"
#include "core/os_error.h"
#include "core/sync.h"
#include "vectors/vector_file_cache.h"
#include "vectors/vector_kernels.h"
#include "vectors/vector_layout.h"
#include "vectors/vector_listing.h"
#include "vectors/vector_store.h"

namespace qv::vectors {
namespace {

// Loads `files` through the file cache and appends their blocks in order;
// the first failure in list order is the result.
Status load_blocks(VectorFileCache& file_cache, std::span<const std::filesystem::path> files,
                   std::size_t max_threads, std::vector<SharedVectorBlock>& blocks) {
  // Results are matched to `files` by position. On a failure the blocks before it are already in
  // `blocks`, so the caller must discard the vector, as both callers do by returning.
  std::vector<Result<SharedVectorBlock>> loaded = file_cache.load_many(files, max_threads);
  for (Result<SharedVectorBlock>& result : loaded) {
    if (!result.ok()) return std::move(result).take_error();
    blocks.push_back(std::move(result).value());
  }
  return {};
}

// Folders are taken in the order the file system lists them, without sorting, and their blocks are
// merged in that order. Files of other dimensions are left out by the listing, which gets the
// query's length as the dimension.
Result<std::shared_ptr<const MergedVectors>> merge_all_versions(VectorFileCache& file_cache,
                                                                const std::filesystem::path& profile_folder,
                                                                const VectorQuery& query,
                                                                const VectorSearchOptions& options) {
  std::vector<SharedVectorBlock> blocks;
  std::error_code ec;
  std::filesystem::directory_iterator it(profile_folder, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    // Looks at the entry's own type, so a link to a folder is skipped like a plain file.
    const std::filesystem::file_status own = it->symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    if (own.type() != std::filesystem::file_type::directory) continue;
    QV_TRY(std::vector<std::filesystem::path> files, list_vector_files(it->path(), query.modality, query.vector.size()));
    QV_TRY_STATUS(load_blocks(file_cache, files, options.max_threads, blocks));
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; without
  // this check a partial listing would pass for a complete one.
  if (ec) return fail(os_error_text(ec));
  return MergedVectors::merge(blocks);
}

// The files of one version folder in reading order, with the signatures a
// merged entry is checked against.
struct VersionFiles {
  // Parallel to `signatures`: signatures[i] describes files[i].
  std::vector<std::filesystem::path> files;
  std::vector<VectorFileSignature> signatures;
};

Result<VersionFiles> take_version_files(const std::filesystem::path& version_folder, const VectorQuery& query) {
  QV_TRY(std::vector<ListedVectorFile> listed,
         list_vector_files_with_metadata(version_folder, query.modality, query.vector.size()));
  VersionFiles taken;
  taken.files.reserve(listed.size());
  taken.signatures.reserve(listed.size());
  for (ListedVectorFile& file : listed) {
    // The path's text must be copied before the next line moves the path away.
    taken.signatures.push_back(VectorFileSignature{file.path.string(), file.metadata.length, file.metadata.modified_ns});
    taken.files.push_back(std::move(file.path));
  }
  return taken;
}

// One version folder. The answer from a cached merge is computed first and
// kept only if the folder's files, taken while the helpers score, still have
// the signatures the merge was built from; so a warm query pays for listing
// and stating the files alongside the scoring, not before it, and sees every
// change it saw when it checked first. A changed folder costs one discarded
// ranking before the files are merged afresh.
Result<std::vector<VectorSearchHit>> search_one_version(VectorFileCache& file_cache, MergedVectorCache& merged_cache,
                                                        WorkerPool& pool, const std::filesystem::path& store_root,
                                                        const std::filesystem::path& profile_folder,
                                                        const VectorQuery& query, std::size_t limit,
                                                        const VectorSearchOptions& options) {
  const std::string& version = *query.model_version;
  // The key uses the version as written, while the folder name below is sanitized. Store "/s",
  // profile "p", version "1", modality "image" and three floats give "/s:p:1:image:3".
  const std::string key = store_root.string() + ":" + query.model_profile_id + ":" + version + ":" + query.modality +
                          ":" + std::to_string(query.vector.size());
  const std::filesystem::path version_folder = profile_folder / sanitize_storage_id(version);

  std::optional<Result<VersionFiles>> current;
  // The snapshot shares ownership of its data, so another search may replace the entry while this
  // one is still ranking.
  if (std::optional<MergedVectorCache::Snapshot> cached = merged_cache.latest(key)) {
    std::vector<VectorSearchHit> hits =
        cached->merged->rank(query.vector, limit, options.max_threads, &pool, [&]() noexcept {
          try {
            current.emplace(take_version_files(version_folder, query));
          } catch (...) {
            // The callback is noexcept, so an exception leaving it would end the process; it
            // becomes an ordinary error in `current` instead.
            current.emplace(fail(os_error_text(ENOMEM)));
          }
        });
    if (!current) current.emplace(take_version_files(version_folder, query));  // rank runs it; never skipped
    // A listing error wins over hits already computed from the cached merge.
    if (!current->ok()) return std::move(*current).take_error();
    // Compares paths, lengths and times in listing order, so an added, removed or changed file
    // makes the lists differ.
    if ((*current)->signatures == *cached->signatures) return hits;
  } else {
    current.emplace(take_version_files(version_folder, query));
    if (!current->ok()) return std::move(*current).take_error();
  }

  // Reached with a successful listing, when there was no entry or it was out of date; the listing
  // is used as it is, not taken again.
  VersionFiles taken = std::move(*current).value();
  std::vector<SharedVectorBlock> blocks;
  // The signatures were taken before this load. If a file changes in between, the entry is stored
  // under the older signature, so the next search sees a mismatch and merges again; taking them
  // after the load could hide the change.
  QV_TRY_STATUS(load_blocks(file_cache, taken.files, options.max_threads, blocks));
  std::shared_ptr<const MergedVectors> merged = MergedVectors::merge(blocks);
  // Ranking uses the local `merged`, so the answer does not depend on the entry having been
  // stored. Two searches may both merge the same folder; the later store replaces the earlier.
  merged_cache.store(key, std::move(taken.signatures), merged);
  return merged->rank(query.vector, limit, options.max_threads, &pool);
}

}  // namespace

std::optional<MergedVectorCache::Snapshot> MergedVectorCache::latest(const std::string& key) {
  auto guard = mutex_.lock();
  if (!guard.ok()) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Copies two shared pointers, so the mutex is free again before anything is compared or ranked.
  return it->second;
}

void MergedVectorCache::store(const std::string& key, std::vector<VectorFileSignature> signatures,
                              std::shared_ptr<const MergedVectors> merged) {
  // Built before locking to keep the locked part short. If the lock fails, the entry is dropped
  // without an error.
  auto shared_signatures = std::make_shared<const std::vector<VectorFileSignature>>(std::move(signatures));
  auto guard = mutex_.lock();
  if (guard.ok()) entries_.insert_or_assign(key, Snapshot{std::move(shared_signatures), std::move(merged)});
}

void MergedVectorCache::poison_for_testing(bool poisoned) {
  if (poisoned) {
    mutex_.mark_poisoned();
  } else {
    mutex_.clear_poison();
  }
}

bool MergedVectorCache::contains(const std::string& key) {
  auto guard = mutex_.lock();
  // A poisoned mutex gives false even when the entry exists.
  return guard.ok() && entries_.count(key) != 0;
}

std::size_t effective_vector_search_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  // Clamped before the cast, so the value fits any size_t: 20 stays 20 and 9000 becomes 5000.
  return static_cast<std::size_t>(std::min(limit, kMaxVectorSearchHits));
}

Result<std::vector<VectorSearchHit>> VectorStore::search(const VectorQuery& query,
                                                         const VectorSearchOptions& options) {
  const std::filesystem::path& store_root = root_;
  try {
    if (query.vector.empty()) return std::vector<VectorSearchHit>{};
    // Checked before any file is touched: a single NaN or infinity would make the scores
    // meaningless.
    for (float component : query.vector) {
      if (!std::isfinite(component)) return fail("query vector contains non-finite values");
    }
    const std::filesystem::path profile_folder = vector_profile_folder(store_root, query.model_profile_id);
    // A profile with no folder yet is an empty result, not an error.
    if (!read_file_metadata(profile_folder).metadata) return std::vector<VectorSearchHit>{};
    const std::size_t limit = effective_vector_search_limit(query.limit);

    if (query.model_version) {
      return search_one_version(file_cache_, merged_cache_, scoring_pool_, store_root, profile_folder, query, limit,
                                options);
    }
    // This path merges again on every call; only the loaded file blocks are reused, through the
    // file cache.
    QV_TRY(std::shared_ptr<const MergedVectors> merged, merge_all_versions(file_cache_, profile_folder, query, options));
    return merged->rank(query.vector, limit, options.max_threads, &scoring_pool_);
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

std::optional<VectorSearchHit> cosine_score(const VectorRecord& record, std::span<const float> query) {
  const std::size_t d = query.size();
  // Both the stated dimension and the real length must match, since `components` below reads d
  // floats from the record whatever its vector holds.
  if (record.embedding_dim != d || record.vector.size() != d) return std::nullopt;
  const StridedFloats components{record.vector.data(), d, 1};
  const float dot = ordered_dot(query, components);
  const float qq = ordered_squared_norm(query);
  const float rr = ordered_squared_norm(components);
  if (qq == 0.0f || rr == 0.0f) return std::nullopt;
  // Taking each root first keeps large values in range: squared norms of 1e30 each would multiply
  // to 1e60, beyond a float, while their roots give 1e30. For record (3, 4) and query (4, 3), dot
  // is 24 and the denominator 5 * 5, so the score is 0.96.
  const float denominator = std::sqrt(rr) * std::sqrt(qq);
  const float score = dot / denominator;
  // Stored vectors may hold infinities, and a dot product or norm can overflow; such a record
  // gives no hit.
  if (!std::isfinite(score)) return std::nullopt;
  return VectorSearchHit{record.asset_id, record.vector_store_id, score};
}

std::vector<VectorSearchHit> score_and_rank_hits(std::span<const VectorRecord> records, std::span<const float> query,
                                                 std::size_t limit) {
  std::vector<VectorSearchHit> hits;
  for (const VectorRecord& record : records) {
    if (auto hit = cosine_score(record, query)) hits.push_back(std::move(*hit));
  }
  // cosine_score lets only finite scores through, which this ordering needs, as NaN would break
  // it. Equal scores go by ascending asset id, and hits equal in both keep record order.
  std::stable_sort(hits.begin(), hits.end(), [](const VectorSearchHit& a, const VectorSearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::string_view(a.asset_id) < std::string_view(b.asset_id);
  });
  // The limit is taken literally here, so 0 gives no hits, unlike in
  // effective_vector_search_limit.
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace qv::vectors

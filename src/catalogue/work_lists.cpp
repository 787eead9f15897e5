// The embedding and thumbnail work lists; see work_lists.h.
#include "catalogue/work_lists.h"

#include "catalogue/embedding_sql.h"
#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

// ?1 profile, ?2 version, ?3 modality, ?4 limit.
std::string missing_embedding_sql() {
  std::string text = "SELECT DISTINCT a.id, l.path, a.file_name, a.file_size, a.width, a.height, a.last_seen_at"
                     " FROM assets a";
  text += sql::kCurrentActiveLocations;
  text += " WHERE ";
  text += sql::kAssetListable;
  text += " AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = a.id AND e.model_profile_id = ?1"
          " AND e.model_version = ?2 AND e.modality = ?3 AND e.status = 'ready')"
          " ORDER BY a.last_seen_at DESC LIMIT ?4";
  return text;
}

// ?1 limit. The stage lists after every scan pass, when nearly every asset
// has its thumbnail and the walk passes over all of them: "has a row" is
// asked of the key index alone, and a row's status and error are read only
// for a HEIC/HEIF asset. Joined and tested on its status, every asset's
// thumbnail row was read from the table (0.5 s at 100,000 assets).
std::string missing_thumbnail_sql() {
  std::string text = "SELECT DISTINCT a.id, l.path, a.last_seen_at FROM assets a";
  text += sql::kCurrentActiveLocations;
  text += " WHERE ";
  text += sql::kAssetListable;
  text += " AND (NOT EXISTS (SELECT 1 FROM thumbnails t WHERE t.asset_id = a.id)"
          " OR (lower(COALESCE(a.extension, '')) IN ('heic', 'heif') AND EXISTS (SELECT 1 FROM thumbnails t"
          " WHERE t.asset_id = a.id AND t.status = 'error' AND t.error = 'unsupported thumbnail format')))"
          " ORDER BY a.last_seen_at DESC LIMIT ?1";
  return text;
}

// Asked of the key index alone, as the stage's listing does.
std::string asset_without_thumbnail_sql() {
  std::string text = "SELECT EXISTS (SELECT 1 FROM assets a";
  text += sql::kCurrentActiveLocations;
  text += " WHERE ";
  text += sql::kAssetListable;
  text += " AND NOT EXISTS (SELECT 1 FROM thumbnails t WHERE t.asset_id = a.id))";
  return text;
}

}  // namespace

Result<std::vector<EmbeddingCandidate>> list_assets_missing_embedding(Connection& conn,
                                                                      const MissingEmbeddingQuery& query) {
  const std::int64_t limit = bound_list_limit(query.limit, kWorkListLimit);
  static const std::string kSql = missing_embedding_sql();
  return query_rows(conn, kSql, {query.profile_id, query.model_version, query.modality, limit},
                    [](Row& row) { return embedding_candidate_from_row(row); });
}

Result<std::vector<EmbeddingCandidate>> list_assets_missing_embedding(const std::filesystem::path& catalogue_path,
                                                                      const MissingEmbeddingQuery& query) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return list_assets_missing_embedding(conn, query);
}

Result<std::vector<ThumbnailCandidate>> list_assets_missing_thumbnail(Connection& conn,
                                                                      std::optional<std::int64_t> limit) {
  static const std::string kSql = missing_thumbnail_sql();
  return query_rows(conn, kSql, {bound_list_limit(limit, kWorkListLimit)},
                    [](Row& row) { return thumbnail_candidate_from_row(row); });
}

Result<std::vector<ThumbnailCandidate>> list_assets_missing_thumbnail(const std::filesystem::path& catalogue_path,
                                                                      std::optional<std::int64_t> limit) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return list_assets_missing_thumbnail(conn, limit);
}

Result<bool> has_asset_without_thumbnail(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  static const std::string kSql = asset_without_thumbnail_sql();
  QV_TRY(auto found, query_value<std::int64_t>(conn, kSql));
  return found != 0;
}

}  // namespace qv::catalogue

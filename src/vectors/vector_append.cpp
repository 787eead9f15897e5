// Appending vector records to bucket files (see VectorStore::append in vector_store.h).
#include "vectors/vector_store.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/os_error.h"
#include "core/unicode.h"
#include "vectors/vector_file_writer.h"
#include "vectors/vector_layout.h"

namespace qv::vectors {
namespace {

// Texts compare as std::string_view does: byte by byte (as unsigned), a
// prefix first.
using GroupKey = std::tuple<std::string_view, std::string_view, std::string_view, std::uint64_t, unsigned>;

// Checks run from cheap to costly: blank ids first, then the dimension, then each component. Ids
// count as blank when trimming leaves nothing, but the record itself keeps its untrimmed text. A
// record declaring dimension 3 with two floats fails on the size comparison, and so does any
// record declaring dimension 0.
Status check_record(const VectorRecord& record) {
  if (trim_white_space(record.vector_store_id).empty() || trim_white_space(record.asset_id).empty()) {
    return fail("vector record requires ids");
  }
  if (record.embedding_dim == 0 || record.vector.size() != record.embedding_dim) {
    return fail("vector dimension mismatch for asset " + record.asset_id);
  }
  for (float component : record.vector) {
    if (!std::isfinite(component)) return fail("vector contains non-finite values for " + record.asset_id);
  }
  return {};
}

}  // namespace

Result<std::uint64_t> VectorStore::append(std::span<const VectorRecord> records) {
  const std::filesystem::path& store_root = root_;
  try {
    std::map<GroupKey, std::vector<VectorRecordView>> groups;
    // Every record is checked before any directory or file is touched, so one bad record rejects
    // the whole call with nothing written. The keys and views only point into the caller's
    // records, which must stay unchanged until the lines are serialized.
    for (const VectorRecord& record : records) {
      QV_TRY_STATUS(check_record(record));
      // The vector store id is not part of the key, so records of different stores can share one
      // line. Within a group the records keep the caller's order.
      groups[GroupKey{record.model_profile_id, record.model_version, record.modality, record.embedding_dim,
                      vector_bucket_of(record.asset_id)}]
          .push_back(view_of(record));
    }
    if (records.empty()) return std::uint64_t{0};

    // Lines are built before the writer mutex is taken, so concurrent
    // callers only queue for the writes themselves.
    struct Line {
      std::filesystem::path file;
      std::string text;
    };
    std::vector<Line> lines;
    lines.reserve(groups.size());
    for (const auto& [key, views] : groups) {
      const VectorRecordView& first = views.front();
      Line line;
      // The first record can stand for its group because all members agree on profile, version,
      // modality, dimension and asset bucket.
      line.file = vector_bucket_file_for(store_root, VectorFileKey{first.model_profile_id, first.model_version,
                                                                    first.modality, first.embedding_dim,
                                                                    first.asset_id});
      serialize_vector_records_object(views, line.text);
      line.text.push_back('\n');
      lines.push_back(std::move(line));
    }

    std::lock_guard<std::mutex> writer(writer_mutex_);
    // Groups are written one after another, and a failure returns at once, leaving lines appended
    // before it in their files.
    for (const Line& line : lines) {
      std::error_code ec;
      std::filesystem::create_directories(line.file.parent_path(), ec);
      if (ec) return fail(os_error_text(ec));
      QV_TRY_STATUS(append_line_to_file(line.file, line.text));
      // Dropping the cached block after the write makes the next load of this file parse it again,
      // new line included.
      file_cache_.forget(line.file);
    }
    return static_cast<std::uint64_t>(records.size());
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

}  // namespace qv::vectors

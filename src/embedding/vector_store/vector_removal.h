// Taking every record of given assets out of the whole vector store (all
// profiles, versions, modalities and dimensions; bucket and shard files). The
// application calls it when it purges assets.
//
// Per file, in walk order: read it (directly, not through the cache); if no
// record matches, leave it alone; if none is left, delete it (folders stay);
// otherwise replace it with the kept records, in order: a bucket file becomes
// one batch line plus a line feed, a shard one object without one. The cache
// then holds the kept records (or forgets a deleted file). The first failure
// ends the removal with its text; files handled before it keep their changes.
//
// Thread rule: any thread; each file's read-filter-replace runs under the
// store's writer mutex (vector_file_writer.h), so concurrent appends are
// never lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/result.h"

namespace qv {

// The number of records removed (records, not assets), or an error text.
// An empty id list, or a store root that does not exist, gives 0.
Result<std::uint64_t> remove_asset_vectors(const std::filesystem::path& store_root,
                                           std::span<const std::string> asset_ids);

}  // namespace qv

// Identifiers: the 64-bit FNV-1a hash, the prefixed ids made from it and every
// family of ids the catalogue keys its rows by, plus the two rules that make
// identifiers safe for file names. The same thing (a library root, a file, a
// failure) always yields the same id, so writers can upsert without reading.
//
// Ill-formed UTF-8 in the sanitizers: each byte of an ill-formed sequence is
// one character of its own and becomes one replacement character, so a name
// never loses its length information and the output is pure ASCII.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// 64-bit FNV-1a over the bytes of `text` exactly as given.
constexpr std::uint64_t fnv1a_64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// prefix + "-" + fnv1a_64(parts joined with ":") as 16 lower-case hex digits.
// Key parts are neither escaped nor trimmed; an absent one is the empty text.
std::string make_prefixed_id(std::string_view prefix, std::initializer_list<std::string_view> parts);

// --- Hashed families -------------------------------------------------------

// The text that decides whether two root paths are one library: normalize_path
// of the root, lower-cased with full Unicode case mapping. Empty means the path
// is unusable as a root.
std::string library_folder_key(std::string_view root_path);

// "library-" + hash of library_folder_key(root_path).
std::string make_library_id(std::string_view root_path);

// "asset-" + hash of library id ":" relative path (every "\" made "/"; the
// path keeps its letter case).
std::string make_asset_id(std::string_view library_id, std::string_view relative_path);

// "location-" + hash of library id ":" full path (as given).
std::string make_location_id(std::string_view library_id, std::string_view full_path);

// "error-" + hash of library id, the empty asset part, path, "scan", error kind.
std::string make_scan_error_id(std::string_view library_id, std::string_view path, std::string_view error_kind);

// "watch-" + hash of library id ":" path ":" event kind.
std::string make_watch_event_id(std::string_view library_id, std::string_view path, std::string_view event_kind);

// "recent-search-" + hash of search type ":" query ":" reference image path,
// where the query and the path are White_Space-trimmed and an absent one is
// the empty text. The search type is used unchanged.
std::string make_recent_search_id(std::string_view search_type, const std::optional<std::string>& query_text,
                                  const std::optional<std::string>& reference_image_path);

// --- Composite ids without a hash -----------------------------------------

// "scan-" + library id: the library's scan job.
std::string make_scan_job_id(std::string_view library_id);

// asset id ":" profile id ":" model version ":" modality: an embeddings row.
std::string make_embedding_record_id(std::string_view asset_id, std::string_view profile_id,
                                     std::string_view model_version, std::string_view modality);

// "embedding:" + make_embedding_record_id(...): the embedding job of that row.
std::string make_embedding_job_id(std::string_view asset_id, std::string_view profile_id,
                                  std::string_view model_version, std::string_view modality);

// Entries of the error list: "job:" + job id, "thumbnail:" + asset id.
std::string make_job_error_entry_id(std::string_view job_id);
std::string make_thumbnail_error_entry_id(std::string_view asset_id);

// --- File-name safe forms ---------------------------------------------------

// ASCII letters, digits and "-" stay; every other character (including "_",
// "." and each non-ASCII character) becomes one "_".
std::string sanitize_storage_id(std::string_view text);

// ASCII letters, digits, "_" and "-" stay; every other character becomes one "-".
std::string sanitize_slug(std::string_view text);

}  // namespace qv

// The prefixed-id rule, its families and the file-name sanitizers.
#include "core/ids.h"

#include <cstdio>

#include "core/path_helpers.h"
#include "core/unicode.h"

namespace qv {
namespace {

// Plain range tests, because std::isalnum depends on the locale and is undefined for code points
// beyond unsigned char.
bool is_ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// One output character per input character; for an ill-formed sequence, one
// per byte (see the header).
template <typename Keep>
std::string sanitize(std::string_view text, char replacement, Keep keep) {
  std::string out;
  // Enough for every input, since a character yields one byte however many it took in UTF-8.
  out.reserve(text.size());
  for (const Utf8Char& c : Utf8Chars(text)) {
    if (!c.valid) {
      out.append(c.length, replacement);
    } else if (keep(c.code_point)) {
      // The narrowing loses nothing only while every keep rule admits ASCII alone; a wider rule
      // would cut code points short.
      out.push_back(static_cast<char>(c.code_point));
    } else {
      out.push_back(replacement);
    }
  }
  return out;
}

}  // namespace

std::string make_prefixed_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (auto part : parts) {
    // The separator goes before every part but the first, even an empty one, so "a", "" and "b"
    // give "a::b" and each part keeps its place in the key.
    if (!first) key.push_back(':');
    key.append(part);
    first = false;
  }
  // Sixteen digits and the terminating zero. Zero padding keeps ids the same length: a hash of
  // 0x1f is written 000000000000001f.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64(key)));
  std::string id(prefix);
  id.push_back('-');
  id.append(hex, 16);
  return id;
}

std::string library_folder_key(std::string_view root_path) { return to_lower_full(normalize_path(root_path)); }

std::string make_library_id(std::string_view root_path) {
  // An empty key is hashed like any other and gives library-cbf29ce484222325, the bare FNV start
  // value, so an unusable root has to be noticed through library_folder_key.
  return make_prefixed_id("library", {library_folder_key(root_path)});
}

std::string make_asset_id(std::string_view library_id, std::string_view relative_path) {
  std::string forward(relative_path);
  // A file reached as a\b.jpg or a/b.jpg is one asset. make_location_id does no such folding, so
  // there the two spellings differ.
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  return make_prefixed_id("asset", {library_id, forward});
}

std::string make_location_id(std::string_view library_id, std::string_view full_path) {
  return make_prefixed_id("location", {library_id, full_path});
}

std::string make_scan_error_id(std::string_view library_id, std::string_view path, std::string_view error_kind) {
  return make_prefixed_id("error", {library_id, "", path, "scan", error_kind});
}

std::string make_watch_event_id(std::string_view library_id, std::string_view path, std::string_view event_kind) {
  return make_prefixed_id("watch", {library_id, path, event_kind});
}

std::string make_recent_search_id(std::string_view search_type, const std::optional<std::string>& query_text,
                                  const std::optional<std::string>& reference_image_path) {
  // The views point into the caller's strings, which outlive this call. A text of white space only
  // trims to nothing and so shares its id with an absent one.
  const std::string_view query = query_text ? trim_white_space(*query_text) : std::string_view{};
  const std::string_view image = reference_image_path ? trim_white_space(*reference_image_path) : std::string_view{};
  return make_prefixed_id("recent-search", {search_type, query, image});
}

std::string make_scan_job_id(std::string_view library_id) { return "scan-" + std::string(library_id); }

std::string make_embedding_record_id(std::string_view asset_id, std::string_view profile_id,
                                     std::string_view model_version, std::string_view modality) {
  std::string id(asset_id);
  // The order of the parts belongs to the identity; changing it would orphan stored rows, and the
  // job ids too, since they embed this id.
  for (std::string_view part : {profile_id, model_version, modality}) {
    id.push_back(':');
    id.append(part);
  }
  return id;
}

std::string make_embedding_job_id(std::string_view asset_id, std::string_view profile_id,
                                  std::string_view model_version, std::string_view modality) {
  return "embedding:" + make_embedding_record_id(asset_id, profile_id, model_version, modality);
}

std::string make_job_error_entry_id(std::string_view job_id) { return "job:" + std::string(job_id); }

std::string make_thumbnail_error_entry_id(std::string_view asset_id) { return "thumbnail:" + std::string(asset_id); }

std::string sanitize_storage_id(std::string_view text) {
  // An underscore is not kept but replaced by itself, so a_b and a.b both come out as a_b.
  return sanitize(text, '_', [](char32_t cp) { return is_ascii_alnum(cp) || cp == '-'; });
}

std::string sanitize_slug(std::string_view text) {
  // Letter case is kept: "My model.v2" becomes "My-model-v2".
  return sanitize(text, '-', [](char32_t cp) { return is_ascii_alnum(cp) || cp == '-' || cp == '_'; });
}

}  // namespace qv

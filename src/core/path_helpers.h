// Path helpers: the one normal form of library roots and paths, and the
// case-insensitive containment rule between a path and a library root. Used by
// the library identifiers, the folder watcher, the root check and relocation,
// and by the catalogue when it carries stored locations over to a new root.
//
// Paths are handled as UTF-8 text. Roots and paths may be written the way the
// system's original platform writes them ("C:\Photos", "\\?\UNC\nas\share"),
// so "\" counts as a separator here just like "/"; no function touches the file
// system or holds state, and all may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The canonical text of a path, in this order: White_Space trimmed at both ends;
// every "\" made "/"; a leading "//?/UNC/" (any letter case) becomes "//" and
// otherwise a leading "//?/" is dropped; trailing "/" removed (a text of only
// slashes, or the empty text, stays as it was); a bare "X:" becomes "X:/".
// Nothing else changes: letter case, "." and "..", doubled separators inside.
std::string normalize_path(std::string_view path);

// True when `path` is `root` itself or lies inside it. Both go through
// normalize_path and full Unicode lower-casing before they are compared, so a
// sibling "C:/Photos2" is not inside "C:/Photos".
bool path_is_within(std::string_view path, std::string_view root);

// The components of `path` below `root`, in the path's own letter case:
// an empty list when the path is the root, nullopt when it is not inside (or
// when nothing but separators remains below the root).
std::optional<std::vector<std::string>> relative_components_within(std::string_view path, std::string_view root);

// True when a component of `path` is a dot-name (begins with "." and is neither
// "." nor ".."). Components are split at the platform's separators ("/" on
// Linux, where "\" is part of a name; "/" and "\" on Windows); a component that
// is not valid UTF-8 is passed over. Only the name counts, not any hidden
// attribute.
bool has_hidden_component(const std::filesystem::path& path);

// A platform path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_string(const std::filesystem::path& path);

}  // namespace qv

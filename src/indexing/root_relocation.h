// Finding the folder a vanished library root was moved to. The root check
// (root_check.h) calls this for a library whose root is no longer a folder;
// the library's most recently seen files, with their stored signatures, are
// looked for in the places a user typically moves a folder to.
//
// The search, in order:
//   1. Samples: at most 32 current files of the library, as paths below the
//      old root R (files stored outside R are dropped) with their signatures.
//   2. Search bases: the parent and the grandparent of R, then the user's
//      Documents, Desktop, Downloads and Pictures folders (the home itself is
//      never a base).
//   3. Candidates: each base that is a folder, and the folders directly in it
//      (links followed), at most 300 in all, each once; R itself, hidden
//      paths, and folders that are another library's root, lie inside one or
//      hold one are not candidates: moving a library there would make two
//      libraries share files.
//   4. Score: the number of samples found below the candidate as a
//      non-folder whose signature equals the stored one (samples without a
//      stored signature match by existence alone).
//   5. The first candidate with the highest score wins when that score
//      reaches the required matches; a later candidate with the same score
//      makes the search ambiguous and nothing is relocated.
//
// Pure apart from reading folders and file metadata; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/watch_events.h"

namespace qv::indexing {

inline constexpr std::int64_t kMaxRootSamples = 32;
inline constexpr std::size_t kMaxRelocationCandidates = 300;

// One sampled file of a library, as its path below the old root.
struct RootSample {
  std::filesystem::path relative;
  std::optional<std::string> signature;  // absent when the catalogue stores none

  bool operator==(const RootSample&) const = default;
};

// Where the search looks besides the old root's neighbourhood, and what it
// must not take.
struct RelocationPlaces {
  std::vector<std::filesystem::path> user_folders;  // Documents, Desktop, Downloads, Pictures
  std::vector<std::string> other_library_roots;     // roots of every other listed library
};

// How many of `sample_count` samples must be found: all of them for 1 or 2;
// 2 for 3 to 8; otherwise ceil(0.35 * n) in single precision, kept within 3..8.
std::size_t required_matches(std::size_t sample_count);

// The sample's path below `old_root` (containment as path_is_within: "\" or
// "/" and letter case ignored) with its signature; nullopt when the path is
// not below the root.
std::optional<RootSample> sample_relative_path(const catalogue::RescanPath& sample, std::string_view old_root);

// The search bases for `old_root`, in search order (step 2 above).
std::vector<std::filesystem::path> relocation_search_bases(std::string_view old_root,
                                                           const std::vector<std::filesystem::path>& user_folders);

// The candidates from `bases`, in search order (step 3 above).
std::vector<std::filesystem::path> relocation_candidates(const std::vector<std::filesystem::path>& bases,
                                                         std::string_view old_root,
                                                         const std::vector<std::string>& other_library_roots);

// The number of `samples` found below `candidate` (step 4 above).
std::size_t count_matching_samples(const std::filesystem::path& candidate, const std::vector<RootSample>& samples);

// The folder the library rooted at `old_root` was moved to, or nullopt when no
// candidate has enough matches or the best is not unique.
std::optional<std::filesystem::path> find_moved_root(std::string_view old_root, const std::vector<RootSample>& samples,
                                                     const RelocationPlaces& places);

}  // namespace qv::indexing

// The search for a moved library root; see root_relocation.h.
#include "indexing/root_relocation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_set>

#include "core/path_helpers.h"
#include "indexing/file_signature.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;

// stat follows symbolic links, so a link to a folder counts as one. When stat fails, for instance
// because nothing exists at the path, the answer is simply no.
bool is_folder(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True when `candidate` is another library's root, lies inside one or holds one.
bool touches_other_library(const fs::path& candidate, const std::vector<std::string>& other_roots) {
  const std::string text = path_string(candidate);
  return std::any_of(other_roots.begin(), other_roots.end(), [&](const std::string& root) {
    return path_is_within(text, root) || path_is_within(root, text);
  });
}

}  // namespace

std::size_t required_matches(std::size_t sample_count) {
  if (sample_count <= 2) return sample_count;
  if (sample_count <= 8) return 2;
  // Rounding up keeps the share at 35 percent or more until the cap: 9 samples give 3.15, so 4 are
  // required; 32 give 11.2, rounded up to 12 and then cut to 8.
  const float scaled = std::ceil(0.35f * static_cast<float>(sample_count));
  return std::clamp(static_cast<std::size_t>(scaled), std::size_t{3}, std::size_t{8});
}

std::optional<RootSample> sample_relative_path(const catalogue::RescanPath& sample, std::string_view old_root) {
  auto components = relative_components_within(sample.path, old_root);
  if (!components) return std::nullopt;
  fs::path relative;
  // Joining component by component writes the path with the platform's own separators, whichever
  // kind the stored path used.
  for (const auto& component : *components) relative /= component;
  return RootSample{std::move(relative), sample.partial_hash};
}

std::vector<fs::path> relocation_search_bases(std::string_view old_root, const std::vector<fs::path>& user_folders) {
  std::vector<fs::path> bases;
  const fs::path root(normalize_path(old_root));
  // A root of "/" has nothing above it. For /home/a/Photos the bases are /home/a and /home; for
  // /Photos just "/", since "/" is its own parent_path and would otherwise be added twice.
  if (root.has_relative_path()) {
    const fs::path parent = root.parent_path();
    if (!parent.empty()) {
      bases.push_back(parent);
      if (parent.has_relative_path() && !parent.parent_path().empty()) bases.push_back(parent.parent_path());
    }
  }
  bases.insert(bases.end(), user_folders.begin(), user_folders.end());
  return bases;
}

std::vector<fs::path> relocation_candidates(const std::vector<fs::path>& bases, std::string_view old_root,
                                            const std::vector<std::string>& other_library_roots) {
  const fs::path root(normalize_path(old_root));
  std::vector<fs::path> candidates;
  std::unordered_set<std::string> taken;
  // Keeps the first occurrence of each path text, so bases that overlap, such as a parent that is
  // also a user folder, add no candidate twice.
  auto take = [&](const fs::path& candidate) {
    if (touches_other_library(candidate, other_library_roots)) return;
    if (taken.insert(candidate.native()).second) candidates.push_back(candidate);
  };

  for (const fs::path& base : bases) {
    // The limit counts accepted candidates, not entries read. Base order therefore decides which
    // folders still get in when there are too many.
    if (candidates.size() >= kMaxRelocationCandidates) break;
    if (is_folder(base)) take(base);
    std::error_code ec;
    // With the error_code overloads a base that cannot be read does not throw. A failure partway
    // ends this base alone: what it gave so far stays, and the next base follows.
    fs::directory_iterator entries(base, ec);
    for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
      if (candidates.size() >= kMaxRelocationCandidates) return candidates;
      const fs::path& entry = entries->path();
      // The two path tests come first, so that stat runs only for entries that pass them.
      if (entry == root || has_hidden_component(entry) || !is_folder(entry)) continue;
      take(entry);
    }
  }
  return candidates;
}

std::size_t count_matching_samples(const fs::path& candidate, const std::vector<RootSample>& samples) {
  std::size_t matches = 0;
  for (const RootSample& sample : samples) {
    const fs::path file = candidate / sample.relative;
    if (sample.signature) {
      // A file that yields no signature is a miss, not an error, so one unreadable sample merely
      // lowers the score.
      const auto signature = signature_of_file(file);
      if (signature && *signature == *sample.signature) ++matches;
    } else {
      struct stat info;
      if (::stat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ++matches;
    }
  }
  return matches;
}

std::optional<fs::path> find_moved_root(std::string_view old_root, const std::vector<RootSample>& samples,
                                        const RelocationPlaces& places) {
  if (samples.empty()) return std::nullopt;
  const auto bases = relocation_search_bases(old_root, places.user_folders);
  const auto candidates = relocation_candidates(bases, old_root, places.other_library_roots);
  std::optional<fs::path> best;
  std::size_t best_score = 0;
  bool ambiguous = false;
  for (const fs::path& candidate : candidates) {
    const std::size_t score = count_matching_samples(candidate, samples);
    // A zero score must not tie with the initial best_score of 0.
    if (score == 0) continue;
    if (score > best_score) {
      best = candidate;
      best_score = score;
      // A higher score makes earlier ties irrelevant: scores 5, 5, 7 pick the third candidate,
      // while 5, 7, 7 stay ambiguous.
      ambiguous = false;
    } else if (score == best_score) {
      ambiguous = true;
    }
  }
  // With 10 samples 4 matches are required, so even a sole best candidate with 3 is refused.
  if (!best || ambiguous || best_score < required_matches(samples.size())) return std::nullopt;
  return best;
}

}  // namespace qv::indexing

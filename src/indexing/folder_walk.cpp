// The walk of one library root; see folder_walk.h.
#include "indexing/folder_walk.h"

#include <sys/stat.h>

#include <climits>
#include <limits>
#include <set>
#include <utility>

#include "core/unicode.h"
#include "core/unique_fd.h"
#include "indexing/file_signature.h"
#include "indexing/supported_images.h"
#include "platform/directory_listing.h"

namespace qv::indexing {
namespace {

// A folder ending in a slash gets no second one: "/" and "a" give "/a", while "/pics" and "a" give
// "/pics/a".
std::string child_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Takes raw byte paths and makes them text only here, so the walk itself keeps opening folders by
// their exact bytes.
FoundFile make_found_file(const std::string& root, const std::string& path, const platform::DirectoryEntry& entry,
                          std::string extension) {
  FoundFile file;
  file.path = to_valid_utf8(path);
  file.file_name = entry.name.empty() ? std::string("image") : to_valid_utf8(entry.name);
  // Every path is built from the root by child_path, so it is at least as long as the root. Root
  // "/pics" with "/pics/a/b.jpg" leaves "/a/b.jpg", and the loop then drops the leading slash.
  std::string below = path.substr(root.size());
  while (!below.empty() && below.front() == '/') below.erase(0, 1);
  file.relative_path = to_valid_utf8(below);
  file.extension = std::move(extension);
  constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before the cast, which would otherwise turn a huge size negative; the signature below
  // takes the unclamped size.
  file.file_size = static_cast<std::int64_t>(entry.size > kMaxSize ? kMaxSize : entry.size);
  file.signature = file_signature(entry.size, entry.modified);
  if (entry.modified.tv_sec >= 0) file.modified_at_fs = std::to_string(entry.modified.tv_sec);
  return file;
}

using FolderIdentity = std::pair<dev_t, ino_t>;

// stat follows links, so an excluded folder given as a link stands for its target.
std::set<FolderIdentity> identities_of(const std::vector<std::string>& folders) {
  std::set<FolderIdentity> identities;
  for (const std::string& folder : folders) {
    struct stat info;
    if (folder.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    identities.emplace(info.st_dev, info.st_ino);
  }
  return identities;
}

// Asks the open descriptor, not the path, so the folder compared is the very one listed next, even
// if the path is renamed meanwhile.
bool is_excluded(const UniqueFd& folder, const std::set<FolderIdentity>& excluded) {
  if (excluded.empty()) return false;
  struct stat info;
  return ::fstat(folder.get(), &info) == 0 && excluded.contains({info.st_dev, info.st_ino});
}

// The flag belongs to one folder's listing: the first bad name adds the record and later ones
// count on it. back() is the right record only because a folder's entries are handled in one run.
void note_invalid_name(WalkOutcome& outcome, const std::string& folder, bool& folder_noted) {
  if (!folder_noted) outcome.invalid_names.push_back(InvalidNames{folder, 0});
  folder_noted = true;
  ++outcome.invalid_names.back().count;
}

}  // namespace

Result<WalkOutcome> walk_library(const std::string& root, const WalkOptions& options) {
  WalkOutcome outcome;
  const std::set<FolderIdentity> excluded = identities_of(options.excluded_folders);
  // Raw byte paths: a name that is not valid UTF-8 must still be openable.
  std::vector<std::string> stack{root};
  bool is_root = true;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    if (options.checkpoint) QV_TRY_STATUS(options.checkpoint());
    // PATH_MAX includes the ending null, so a path of exactly that many bytes is already too long.
    // Its subfolders are never pushed, so only the topmost is noted.
    if (folder.size() >= PATH_MAX) {
      outcome.too_deep_folders.push_back(to_valid_utf8(folder));
      is_root = false;
      continue;
    }
    auto opened = platform::open_directory(folder, /*follow_links=*/is_root);
    is_root = false;
    if (!opened.ok()) {
      ++outcome.read_errors;
      continue;
    }
    // Must come before the listing, which takes over the descriptor. An excluded root yields an
    // empty outcome without a read error.
    if (is_excluded(*opened, excluded)) continue;
    auto listed = platform::list_directory(std::move(opened).value());
    if (!listed.ok()) {
      ++outcome.read_errors;
      continue;
    }
    bool folder_noted = false;
    for (const platform::DirectoryEntry& entry : *listed) {
      if (options.checkpoint) QV_TRY_STATUS(options.checkpoint());
      if (entry.kind == platform::EntryKind::kUnreadable) {
        ++outcome.read_errors;
        continue;
      }
      if (entry.kind == platform::EntryKind::kSymlink) continue;
      // Tested after links and before the dot rule: a link with such a name is not counted, a
      // hidden folder is.
      if (!is_valid_utf8(entry.name)) {
        const bool counts = entry.kind == platform::EntryKind::kDirectory ||
                            (entry.kind == platform::EntryKind::kRegularFile &&
                             supported_image_extension(entry.name).has_value());
        if (counts) note_invalid_name(outcome, folder, folder_noted);
        continue;
      }
      if (!entry.name.empty() && entry.name.front() == '.') continue;
      if (entry.kind == platform::EntryKind::kDirectory) {
        stack.push_back(child_path(folder, entry.name));
        continue;
      }
      if (entry.kind != platform::EntryKind::kRegularFile) continue;
      auto extension = supported_image_extension(entry.name);
      if (!extension) continue;
      // Tested only once another supported file turns up: with a limit of 2, two files end
      // untruncated and a third sets the mark. Folders still on the stack are then left unwalked.
      if (outcome.files.size() >= options.file_limit) {
        outcome.truncated = true;
        return outcome;
      }
      outcome.files.push_back(make_found_file(root, child_path(folder, entry.name), entry, std::move(*extension)));
      if (options.on_recorded) options.on_recorded(outcome.files.size());
    }
  }
  return outcome;
}

}  // namespace qv::indexing

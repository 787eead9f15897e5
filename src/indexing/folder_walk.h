// The walk of one library root: every supported picture file below it, with
// the texts and the signature the catalogue stores, taken from the folder
// listings alone (no file is opened). The folder scan collects a library's
// files with it before it writes anything, so no catalogue lock is held while
// the disk is read or while the scan is paused.
//
// Rules of the walk:
//   - depth first with a stack: a folder's subfolders are walked after all of
//     its own entries, the subfolder listed last first;
//   - names beginning with "." and symbolic links are skipped, to files and
//     folders alike; the root itself may be a link;
//   - a supported file or a folder whose name is not valid UTF-8 is skipped
//     and its folder noted once with how many such names it holds: the
//     catalogue stores paths as text, and a lossy text of such a name would
//     be a path that cannot be opened and could be shared by two files;
//   - only regular files with a supported extension are recorded; FIFOs,
//     sockets and devices are passed over;
//   - a folder whose path is too long for the system to open (PATH_MAX) is
//     noted, not walked: the catalogue and the later stages open files by
//     their full path, which would fail for everything below it;
//   - a folder that cannot be listed, or an entry whose metadata cannot be
//     read, adds one read error and the walk goes on; an entry that vanished
//     since it was listed is passed over without a word;
//   - at most `file_limit` files: at the next supported file the walk stops
//     and is marked truncated;
//   - the excluded folders (the program's own data folder) are not walked:
//     their thumbnails and catalogue are not pictures of the library. They
//     are known by device and inode, so any spelling of them matches;
//   - `checkpoint` runs before each folder and each entry (the pause point);
//     a failure ends the walk with that failure;
//   - `on_recorded` runs after each recorded file with the count so far.
//
// Thread rule: runs on the scan pass thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv::indexing {

// One recorded file, with the texts of the catalogue's asset and location.
struct FoundFile {
  std::string path;           // the full path as text (lossy UTF-8), built from the stored root
  std::string file_name;      // the last component as text (lossy)
  std::string relative_path;  // the path below the root, "/"-separated (lossy)
  std::string extension;      // lower case, without the dot
  std::int64_t file_size = 0;                 // clamped to the largest signed value
  std::optional<std::string> modified_at_fs;  // whole seconds since 1970; none before 1970
  std::string signature;                      // "size:seconds" (file_signature.h)

  bool operator==(const FoundFile&) const = default;
};

// A folder holding names that are not valid UTF-8.
struct InvalidNames {
  std::string folder;  // the folder's path as text (always valid UTF-8)
  std::uint64_t count = 0;

  bool operator==(const InvalidNames&) const = default;
};

struct WalkOutcome {
  std::vector<FoundFile> files;  // in the order found
  std::vector<InvalidNames> invalid_names;  // in the order found
  std::vector<std::string> too_deep_folders;  // the topmost such folders, in the order found
  std::uint64_t read_errors = 0;
  bool truncated = false;
};

struct WalkOptions {
  std::uint64_t file_limit = 50'000;
  std::function<Status()> checkpoint;                  // may be empty
  std::function<void(std::uint64_t)> on_recorded;      // may be empty
  std::vector<std::string> excluded_folders;           // never walked; missing ones are ignored
};

// Walks `root` (the stored root text). Fails only when the checkpoint fails.
Result<WalkOutcome> walk_library(const std::string& root, const WalkOptions& options);

}  // namespace qv::indexing

// One folder's entries with their kind, size and last-write time, read from
// the listing and the entries' own metadata without following links and
// without opening any file. The folder scan walks library roots with it.
//
// An entry is classified from fstatat(AT_SYMLINK_NOFOLLOW) on the listed
// folder's descriptor, so a symbolic link is reported as a link whatever it
// points at, and a FIFO or device named like a picture is "other", never a
// file. An entry that vanished between the listing and its metadata read is
// left out; one whose metadata cannot be read for another reason is reported
// as unreadable.
//
// Thread safety: plain functions on descriptors the caller owns; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace qv::platform {

enum class EntryKind : std::uint8_t {
  kDirectory,
  kRegularFile,
  kSymlink,
  kOther,       // FIFO, socket, device
  kUnreadable,  // its metadata could not be read
};

struct DirectoryEntry {
  std::string name;  // the raw bytes of the name (not necessarily UTF-8)
  EntryKind kind = EntryKind::kOther;
  std::uint64_t size = 0;        // regular files only
  struct timespec modified = {};  // regular files only

  bool operator==(const DirectoryEntry& other) const {
    return name == other.name && kind == other.kind && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// Opens `path` as a folder for listing. With `follow_links` false a path
// whose last component is a symbolic link is refused (ELOOP), so a link that
// replaced a folder after it was listed is not walked into. Fails with
// "{path}: {system error}".
Result<UniqueFd> open_directory(const std::string& path, bool follow_links);

// Every entry of the open folder except "." and "..", in the order the
// system lists them. Takes the descriptor over. Fails with the system's text
// when the folder cannot be read at all.
Result<std::vector<DirectoryEntry>> list_directory(UniqueFd folder);

}  // namespace qv::platform

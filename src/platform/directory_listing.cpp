// Folder listing with fdopendir/readdir and fstatat; see directory_listing.h.
#include "platform/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"

namespace qv::platform {

Result<UniqueFd> open_directory(const std::string& path, bool follow_links) {
  // O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor
  // out of programs started later.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow_links) flags |= O_NOFOLLOW;
  const int fd = ::openat(AT_FDCWD, path.c_str(), flags);
  if (fd < 0) return fail(path + ": " + os_error_text(errno));
  return UniqueFd(fd);
}

Result<std::vector<DirectoryEntry>> list_directory(UniqueFd folder) {
  // Until this succeeds `folder` still owns the descriptor and closes it on the error return.
  // Afterwards the stream does, and without the release it would be closed twice.
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return fail(os_error_text(errno));
  folder.release();  // the DIR stream owns the descriptor now
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};
  // Borrowed from the stream for fstatat; closedir closes it.
  const int dir_fd = ::dirfd(dir);

  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because a failed fstatat, such as the skipped ENOENT, leaves it set.
    errno = 0;
    const struct dirent* raw = ::readdir(dir);
    if (raw == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    if (std::strcmp(raw->d_name, ".") == 0 || std::strcmp(raw->d_name, "..") == 0) continue;
    DirectoryEntry entry;
    entry.name = raw->d_name;
    struct stat info;
    if (::fstatat(dir_fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      // The entry is still listed, with size and time at their defaults, so the caller learns that
      // something is there.
      entry.kind = EntryKind::kUnreadable;
    } else if (S_ISLNK(info.st_mode)) {
      entry.kind = EntryKind::kSymlink;
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = EntryKind::kDirectory;
    } else if (S_ISREG(info.st_mode)) {
      entry.kind = EntryKind::kRegularFile;
      entry.size = static_cast<std::uint64_t>(info.st_size);
      entry.modified = info.st_mtim;
    } else {
      entry.kind = EntryKind::kOther;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qv::platform

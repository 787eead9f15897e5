// The two ways the store changes a file, and the lock that orders them.
// vector_append adds one line per group; vector_removal replaces whole files.
//
// Invariants:
//   1. A line is appended with one write of the whole line on an O_APPEND
//      descriptor; if the write fails or stops short, the file is cut back to
//      its former length, so a failed append never leaves a torn last line
//      that would make every later load of the file fail. A process killed
//      during the write never runs that cut-back, so each append first cuts
//      off an unterminated last line that does not read (the loader skips
//      such a line too); one that reads gets its missing line feed instead.
//   2. A file is replaced by writing a temporary file beside it, syncing it
//      and renaming it over the old one: readers see the old content or the
//      new, never a half-written file, even across a crash.
//   3. Appends and removals take their VectorStore's writer mutex around each file
//      they change. A removal reads, filters and replaces a file under it, so
//      an append can never land between the removal's read and its rename and
//      be lost.
//   4. Other processes (a second instance, a command-line tool) are kept out
//      the same way by an exclusive flock on the file itself, taken after
//      the writer mutex: a cut-back never cuts another process's line, and a
//      removal's rename never drops another process's append. A replaced file
//      is a new inode, so a lock is only trusted once the locked descriptor
//      is still the file at the path; otherwise the file is opened again.
//
// Thread rule: any thread; the functions below require the writer mutex.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace qv::vectors {

// Requires: the store's writer mutex held; takes the file's lock itself.
// Appends `line` (which ends in its line feed) to `path`, creating the file.
// Failures: the I/O error's text, or "failed to write whole buffer" when a
// write makes no progress.
Status append_line_to_file(const std::filesystem::path& path, std::string_view line);

// Requires: the store's writer mutex held.
// Opens the file now at `path` with `flags` (O_CREAT creates it) into `out`
// holding an exclusive flock until `out` closes. 0, or the errno value of the
// failed open (ENOENT when the file is gone and O_CREAT was not given) or lock.
int lock_vector_file(const std::filesystem::path& path, int flags, UniqueFd& out);

// Requires: the store's writer mutex held and `path`'s lock (lock_vector_file).
// Replaces the whole content of `path` with `content` (see invariant 2).
Status replace_file_content(const std::filesystem::path& path, std::string_view content);

}  // namespace qv::vectors

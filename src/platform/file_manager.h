// Showing a file or folder in the desktop's file manager.
//
// A folder is opened itself; a file is shown in its folder, selected where the
// file manager can. The file manager is asked over the session bus
// (org.freedesktop.FileManager1: ShowFolders for a folder, ShowItems for a
// file, each with the file: URI); when no file manager answers, the folder
// (for a file: its parent folder) goes to the desktop's default handler for
// folders. The file itself is never opened, no shell is involved, and no
// child process is left to reap (GIO starts handlers detached).
//
// Failures: "file does not exist" when the path cannot be examined (missing,
// inaccessible, not valid UTF-8); otherwise the default handler's error text
// when neither way worked.
//
// Thread rule: any thread; each call makes its own bus connection and waits
// at most `timeout` for the file manager.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"

namespace qv::platform {

inline constexpr const char* kRevealFileMissing = "file does not exist";

Status reveal_in_file_manager(const std::string& path,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace qv::platform

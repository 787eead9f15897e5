// The self-updater: checks the release description, and installs a newer
// release only after its package's minisign signature verifies against the
// configured public key.
//
// Linux install method: the update package is the program's executable
// itself (the page and icon are compiled into it). It is downloaded into
// memory (at most 512 MiB), verified, written to a new file in the installed
// executable's own folder (mode 0755, synced) and renamed over the installed
// executable: one atomic step, so a crash leaves the old or the new program,
// never a mix, and the running process keeps its old image until the restart
// that finishes the update. A folder the user cannot write fails the install
// with the system's text, and nothing changes.
//
// Thread rule: check() and install() block (network) and may run on any
// thread, one of each at a time; the last check's offer is kept under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "shell/release_description.h"
#include "shell/shell_config.h"

namespace qv::shell {

struct UpdaterOptions {
  UpdaterSettings settings;
  std::string current_version;
  // The file replaced by an install (the running executable's real path).
  std::filesystem::path install_path;
  bool https_only = true;
  std::size_t max_package_bytes = 512u << 20;
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
};

// What an install reports while it downloads.
struct UpdateProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Reads the release description within `timeout`; keeps the offer when
  // the release is newer than the running program and returns it with a new
  // handle; clears it and returns none otherwise. A failure clears it too.
  Result<std::optional<std::pair<ReleaseOffer, std::uint64_t>>> check(std::chrono::milliseconds timeout);

  // Downloads, verifies and installs the offer kept under `handle`.
  // Failures: "no update was found by the last check" (no offer, or another
  // handle), the download's text, "update signature rejected: ..." (nothing
  // is written then), "update install failed: ...".
  Status install(std::uint64_t handle, const UpdateProgress& progress);

  // Forgets the offer kept under `handle` (another handle: nothing happens).
  void close(std::uint64_t handle);

 private:
  UpdaterOptions options_;
  std::mutex mutex_;
  std::optional<ReleaseOffer> pending_;
  std::uint64_t pending_handle_ = 0;
  std::uint64_t last_handle_ = 0;
};

// Writes `bytes` beside `target` and renames it over `target` (see above).
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qv::shell

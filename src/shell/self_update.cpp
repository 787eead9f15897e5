// See self_update.h.
#include "shell/self_update.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "shell/minisign.h"
#include "shell/update_fetch.h"

namespace qv::shell {

// Keeps at most one offer between a check and the install that uses it. A check stores the offer
// under a fresh number, and an install must present that number to get a copy of it. The package
// then passes through memory: download, signature check, and last a temporary file renamed over
// the program. The mutex guards just the offer and its numbers and is never held during network or
// disk work, so close() does not wait for a download.
Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

Result<std::optional<std::pair<ReleaseOffer, std::uint64_t>>> Updater::check(std::chrono::milliseconds timeout) {
  {
    // The old offer goes before the fetch, so each early return below leaves nothing to install.
    // The lock ends with this block, ahead of the slow download.
    std::lock_guard lock(mutex_);
    pending_.reset();
  }
  FetchOptions fetch;
  fetch.https_only = options_.https_only;
  fetch.timeout = timeout;
  QV_TRY(std::string description, fetch_url(options_.settings.endpoint, fetch));
  QV_TRY(std::optional<ReleaseOffer> offer,
         read_release_description(description, options_.current_version, options_.settings.platform_keys));
  if (!offer) return std::optional<std::pair<ReleaseOffer, std::uint64_t>>();
  std::lock_guard lock(mutex_);
  pending_ = offer;
  // Handles count up from 1 and are not reused: after a second check finds an offer, handle 1 no
  // longer matches and only 2 installs.
  pending_handle_ = ++last_handle_;
  return std::optional<std::pair<ReleaseOffer, std::uint64_t>>(std::make_pair(std::move(*offer), pending_handle_));
}

void Updater::close(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  if (pending_ && pending_handle_ == handle) pending_.reset();
}

Status Updater::install(std::uint64_t handle, const UpdateProgress& progress) {
  std::optional<ReleaseOffer> offer;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so a close() or a new check during the download cannot change what is being
    // installed. A matching handle whose offer was dropped copies an empty value and fails below.
    if (pending_handle_ == handle) offer = pending_;
  }
  if (!offer) return fail("no update was found by the last check");

  // The key is checked before anything is downloaded: a broken key must not
  // cost a download.
  auto key_file = decode_base64(options_.settings.public_key_base64);
  if (!key_file.ok()) return fail("update signature rejected: invalid public key: " + key_file.error());
  QV_TRY(MinisignPublicKey key, parse_minisign_public_key(*key_file));

  FetchOptions fetch;
  fetch.https_only = options_.https_only;
  fetch.max_bytes = options_.max_package_bytes;
  fetch.timeout = options_.download_timeout;
  fetch.on_start = progress.started;
  fetch.on_chunk = progress.progress;
  auto package = fetch_url(offer->url, fetch);
  if (!package.ok()) return fail("update download failed: " + package.error());
  // Reports the end of the download only; the signature check and the replacement can still fail
  // after it.
  if (progress.finished) progress.finished();

  auto verified = verify_minisign(key, offer->signature, *package);
  if (!verified.ok()) return fail("update signature rejected: " + verified.error());
  auto replaced = replace_file_atomically(options_.install_path, *package);
  if (!replaced.ok()) return fail("update install failed: " + replaced.error());
  // Reached only on success, so a failed install keeps its offer and can be tried again with the
  // same handle.
  close(handle);
  return {};
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  // Shares the target's folder because rename() cannot cross file systems. For a target
  // "/opt/x/app" the template is "/opt/x/.app.update-XXXXXX".
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // Fills in the X's inside `temp` itself, so from here on it holds the real name that the
  // clean-up and the rename need.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return fail("cannot create a file in " + folder.string() + ": " + os_error_text(errno));
  auto cleanup = [&temp] { ::unlink(temp.c_str()); };
  if (const int error = write_all(fd.get(), bytes); error != 0) {
    cleanup();
    return fail("cannot write " + temp + ": " +
                (error == kWriteMadeNoProgress ? std::string(kWriteMadeNoProgressText) : os_error_text(error)));
  }
  // mkostemp creates the file with mode 0600, so it must be made executable. Syncing before the
  // rename keeps a crash from leaving the new name on unwritten data.
  if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) {
    // Saved first because the unlink in cleanup() may overwrite errno.
    const int saved = errno;
    cleanup();
    return fail("cannot finish " + temp + ": " + os_error_text(saved));
  }
  if (const int closed = fd.close(); closed != 0) {
    cleanup();
    return fail("cannot finish " + temp + ": " + os_error_text(closed));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    cleanup();
    return fail("cannot replace " + target.string() + ": " + os_error_text(saved));
  }
  // Syncing the folder makes the rename itself durable. A failure here is ignored, as the new file
  // is already in place.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace qv::shell

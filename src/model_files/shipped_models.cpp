/*
 * Merges a tree of shipped models into the installed one. sync_shipped_model_dirs descends through
 * plain folders until it meets a directory with a manifest, which install_model_dir then handles
 * as a unit: kept and completed, or removed and copied anew. Both recursive walks go through
 * for_each_entry, which classifies entries and passes the first failure up. The walks test for an
 * existing target before copying a file, since the copy itself overwrites.
 */
#include "model_files/shipped_models.h"

#include <system_error>

#include "core/whole_file.h"
#include "model_files/model_directories.h"

namespace qv::model_files {

namespace fs = std::filesystem;

namespace {

Status make_directories(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

// Anything under the name, a dangling link included: never written over.
bool something_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Separates a model directory from a folder that merely groups others. The status call follows
// links, so a link to a regular manifest file counts.
bool holds_manifest(const fs::path& directory) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(directory / kModelManifestFile, ec));
}

// A path that does not exist is no error here, and a link is removed without touching what it
// points at.
Status remove_everything(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

// What a listed entry is, without following links.
enum class EntryKind { link, directory, other };

Result<EntryKind> entry_kind(const fs::directory_entry& entry) {
  std::error_code ec;
  fs::file_status status = entry.symlink_status(ec);
  if (ec) return fail(ec.message());
  if (fs::is_symlink(status)) return EntryKind::link;
  if (fs::is_directory(status)) return EntryKind::directory;
  return EntryKind::other;
}

// Calls `visit` for each entry of `directory` in listing order; the first
// failure (listing or visiting) ends the walk.
template <typename Visit>
Status for_each_entry(const fs::path& directory, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(ec.message());
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // the check of `ec` after it is what tells an error from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    QV_TRY(EntryKind kind, entry_kind(*it));
    QV_TRY_STATUS(visit(*it, kind));
  }
  if (ec) return fail(ec.message());
  return ok_status();
}

// Manifests are compared byte for byte. If they match and only the tokenizer is gone, the final
// copy restores just that file; if they differ, the directory is removed first and the same copy
// fills it completely.
Status install_model_dir(const fs::path& shipped, const fs::path& installed) {
  if (!something_exists(installed)) return copy_model_dir(shipped, installed);
  // Without a manifest there is nothing to compare, so whatever stands under the name, even a
  // plain file or a link, is cleared away.
  if (!holds_manifest(installed)) {
    QV_TRY_STATUS(remove_everything(installed));
    return copy_model_dir(shipped, installed);
  }
  // Both manifests are read before anything is removed, so a failed read leaves the installed
  // directory as it was.
  QV_TRY(std::string shipped_manifest, read_whole_file(shipped / kModelManifestFile));
  QV_TRY(std::string installed_manifest, read_whole_file(installed / kModelManifestFile));
  if (shipped_manifest != installed_manifest) QV_TRY_STATUS(remove_everything(installed));
  return copy_model_dir(shipped, installed);
}

}  // namespace

Status install_shipped_models(const fs::path& resource_dir, const fs::path& models_dir) {
  const fs::path source = resource_dir / "models";
  std::error_code ec;
  if (!fs::is_directory(fs::status(source, ec))) return ok_status();
  return sync_shipped_model_dirs(source, models_dir);
}

Status sync_shipped_model_dirs(const fs::path& source, const fs::path& target) {
  QV_TRY_STATUS(make_directories(target));
  return for_each_entry(source, [&](const fs::directory_entry& entry, EntryKind kind) -> Status {
    const fs::path counterpart = target / entry.path().filename();
    switch (kind) {
      case EntryKind::link:
        return ok_status();
      case EntryKind::directory:
        // This test has to precede the recursion. Merged file by file, a model with a changed
        // manifest would keep its old files, because existing ones are skipped.
        if (holds_manifest(entry.path())) return install_model_dir(entry.path(), counterpart);
        return sync_shipped_model_dirs(entry.path(), counterpart);
      case EntryKind::other:
        // Existence alone decides; contents are not compared, so a changed loose file stays as
        // installed.
        if (something_exists(counterpart)) return ok_status();
        return copy_model_dir_entry(entry.path(), counterpart);
    }
    return ok_status();
  });
}

Status copy_model_dir(const fs::path& source, const fs::path& target) {
  QV_TRY_STATUS(make_directories(target));
  return for_each_entry(source, [&](const fs::directory_entry& entry, EntryKind kind) -> Status {
    const fs::path counterpart = target / entry.path().filename();
    switch (kind) {
      case EntryKind::link:
        return ok_status();
      case EntryKind::directory:
        return copy_model_dir(entry.path(), counterpart);
      case EntryKind::other:
        if (something_exists(counterpart)) return ok_status();
        return copy_model_dir_entry(entry.path(), counterpart);
    }
    return ok_status();
  });
}

// Overwrites an existing target, so a caller that wants to keep one must test for it first, as
// both walks do.
Status copy_model_dir_entry(const fs::path& source, const fs::path& target) {
  if (target.has_parent_path()) QV_TRY_STATUS(make_directories(target.parent_path()));
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

}  // namespace qv::model_files

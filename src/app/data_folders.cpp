// Emptying data folders and deleting purged assets' files; see data_folders.h.
#include "app/data_folders.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <system_error>

#include "core/os_error.h"
#include "core/path_helpers.h"
#include "embedding/proxies.h"

namespace qv::app {

namespace fs = std::filesystem;

fs::path embedding_proxies_dir(const DatabaseStatus& status) {
  return fs::path(status.app_data_dir) / kEmbeddingProxiesFolderName;
}

namespace {

bool gone(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// Removes `path`: a directory that is not a link with everything in it,
// anything else as a file. What is gone by the time it is reached counts as
// removed.
Status remove_entry(const fs::path& path, const EntryObserver& before_each) {
  if (before_each) before_each(path);
  std::error_code error;
  const fs::file_status own = fs::symlink_status(path, error);
  if (gone(error)) return {};
  if (error) return fail(os_error_text(error));
  // The entry's own type: a link to a directory is removed as a link and
  // never entered.
  if (fs::is_directory(own)) {
    fs::directory_iterator entries(path, error);
    if (gone(error)) return {};
    if (error) return fail(os_error_text(error));
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
      QV_TRY_STATUS(remove_entry(entries->path(), before_each));
    }
    if (error && !gone(error)) return fail(os_error_text(error));
  }
  fs::remove(path, error);
  if (error && !gone(error)) return fail(os_error_text(error));
  return {};
}

}  // namespace

Status clear_data_directory(const fs::path& dir, const EntryObserver& before_each) {
  std::error_code error;
  // The folder itself may be a link (the user moved it to another disk);
  // only the entries inside are taken as they stand.
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status) && !fs::is_directory(status)) return fail(path_string(dir) + " is not a directory");
  if (fs::is_directory(status)) {
    fs::directory_iterator entries(dir, error);
    if (error && !gone(error)) return fail(os_error_text(error));
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
      QV_TRY_STATUS(remove_entry(entries->path(), before_each));
    }
    if (error && !gone(error)) return fail(os_error_text(error));
  }
  fs::create_directories(dir, error);
  if (error) return fail(os_error_text(error));
  return {};
}

namespace {

// Whether `path` names an entry directly inside the folder whose real path is
// `real_folder`: its parent resolves to that folder and its own name is a
// plain file name. The entry itself is not resolved, so a link there is
// removed as a link.
bool lies_directly_in(const fs::path& path, const fs::path& real_folder) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code error;
  const fs::path parent = fs::canonical(path.parent_path(), error);
  return !error && parent == real_folder;
}

}  // namespace

void purge_asset_files(const DatabaseStatus& status, vectors::VectorStore& store,
                       const catalogue::LibraryFiles& files) {
  std::error_code error;
  const fs::path thumbnails = fs::canonical(status.thumbnails_dir, error);
  if (!error) {
    for (const std::string& text : files.deletable_thumbnail_paths()) {
      const fs::path path(text);
      if (!path.is_absolute() || !lies_directly_in(path, thumbnails)) continue;
      const fs::file_status own = fs::symlink_status(path, error);
      if (error || fs::is_directory(own)) continue;
      fs::remove(path, error);
    }
  }
  embedding::remove_proxies_of_assets(embedding_proxies_dir(status), files.asset_ids);
  (void)store.remove_assets(files.asset_ids);
}

namespace {

constexpr std::string_view kThumbnailSuffix = ".jpg";

// The asset ids named by the thumbnail files directly in `dir`.
Result<std::vector<std::string>> thumbnail_asset_ids(const fs::path& dir) {
  std::vector<std::string> ids;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(dir, error))) return ids;
  fs::directory_iterator entries(dir, error);
  if (error) return fail(dir.string() + ": " + error.message());
  for (const fs::directory_entry& entry : entries) {
    const fs::file_status own = entry.symlink_status(error);
    if (error || !fs::is_regular_file(own)) continue;
    const std::string name = entry.path().filename().string();
    // Hidden files are nobody's thumbnail (no asset id starts with a dot).
    if (name.size() <= kThumbnailSuffix.size() || !name.ends_with(kThumbnailSuffix) || name.front() == '.') continue;
    ids.push_back(name.substr(0, name.size() - kThumbnailSuffix.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Removes the temporary files ("<name>.tmp-<pid>-<n>", written and then
// renamed into place) that another process left in `dir`: killed between the
// write and the rename, it never comes back for them. This process's own are
// being written now and stay.
void remove_abandoned_temporaries(const fs::path& dir) {
  const std::string own = ".tmp-" + std::to_string(::getpid()) + "-";
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return;
  for (const fs::directory_entry& entry : entries) {
    const fs::file_status status = entry.symlink_status(error);
    if (error || !fs::is_regular_file(status)) continue;
    const std::string name = entry.path().filename().string();
    const std::size_t at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0) continue;
    const std::string tail = name.substr(at + 5);
    const std::size_t dash = tail.find('-');
    const auto digits = [](std::string_view text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string::npos || !digits(std::string_view(tail).substr(0, dash)) ||
        !digits(std::string_view(tail).substr(dash + 1))) {
      continue;
    }
    if (name.compare(at, own.size(), own) == 0) continue;
    fs::remove(entry.path(), error);
  }
}

std::vector<std::string> not_in(const std::vector<std::string>& sorted, const std::vector<std::string>& held) {
  std::vector<std::string> out;
  std::set_difference(sorted.begin(), sorted.end(), held.begin(), held.end(), std::back_inserter(out));
  return out;
}

}  // namespace

Result<OrphanCounts> purge_orphan_files(const DatabaseStatus& status, vectors::VectorStore& store,
                                        const vectors::StopAsked& stop) {
  const auto stopping = [&stop] { return stop && stop(); };
  OrphanCounts counts;
  remove_abandoned_temporaries(status.thumbnails_dir);
  QV_TRY(std::vector<std::string> thumbnail_ids, thumbnail_asset_ids(status.thumbnails_dir));
  QV_TRY(vectors::VectorStore::Survey survey, store.survey(stop));
  const std::vector<std::string>& vector_ids = survey.asset_ids;
  counts.files_with_duplicates = std::move(survey.files_with_duplicates);
  if (stopping()) return counts;
  QV_TRY(std::vector<std::string> held, catalogue::list_all_asset_ids(status.sqlite_path));
  for (const std::string& id : not_in(thumbnail_ids, held)) {
    if (stopping()) return counts;
    std::error_code error;
    if (fs::remove(fs::path(status.thumbnails_dir) / (id + std::string(kThumbnailSuffix)), error)) {
      ++counts.thumbnail_files;
    } else if (error) {
      return fail(status.thumbnails_dir + ": " + error.message());
    }
  }
  const std::vector<std::string> orphans = not_in(vector_ids, held);
  QV_TRY(counts.vector_records, store.remove_assets(orphans, stop));
  return counts;
}

}  // namespace qv::app

// The folder scan; see folder_scan.h.
#include "indexing/folder_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "catalogue/busy_retry.h"
#include "catalogue/connection.h"
#include "catalogue/embedding_jobs.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/lock_waits.h"
#include "catalogue/scan_bookkeeping.h"
#include "catalogue/scan_jobs.h"
#include "catalogue/statement.h"
#include "catalogue/transaction.h"
#include "core/ids.h"
#include "indexing/folder_walk.h"
#include "indexing/scan_write_batch.h"
#include "indexing/supported_images.h"

namespace qv::indexing {
namespace {

using catalogue::Connection;
using catalogue::Statement;

// The longest pause of SQLite's busy handler between two looks for a lock.
constexpr std::chrono::milliseconds kWaitingWriterPoll{100};
// How long after its wake-up a waiting writer is given to take the lock.
constexpr std::chrono::milliseconds kWakingWriterMargin{2};

constexpr std::string_view kDeleteThumbnailSql = "DELETE FROM thumbnails WHERE asset_id = ?1";
constexpr std::string_view kDeleteEmbeddingsSql = "DELETE FROM embeddings WHERE asset_id = ?1";

// True when the upserts of `file` would change nothing of the rows a path
// look-up found: the location is current and the asset holds the file's
// values with status "discovered" (the conditions of the upserts' updates).
bool as_recorded(const catalogue::RecordedFile& recorded, const catalogue::AssetMatch& asset, const FoundFile& file) {
  return recorded.current && recorded.status == "discovered" && recorded.file_name == file.file_name &&
         recorded.extension == file.extension && recorded.mime_type == mime_type_for_extension(file.extension) &&
         recorded.file_size == file.file_size && recorded.modified_at_fs == file.modified_at_fs &&
         asset.partial_hash == file.signature;
}

// The statements run per file, prepared once per library. The asset and
// location upserts and the keyword-index refresh go through the batch
// (scan_write_batch.h), which the look-ups flush when it holds what they
// would read.
struct FileWriter {
  catalogue::AssetLookups lookups;
  ScanWriteBatch batch;
  Statement delete_thumbnail;
  Statement delete_embeddings;
  Statement forget_embedding_jobs;

  static Result<FileWriter> prepare(Connection& conn, std::string_view library_id) {
    // The batch first: making its temporary table would make every
    // statement prepared before it prepare itself again.
    QV_TRY(auto batch, ScanWriteBatch::prepare(conn));
    QV_TRY(auto lookups, catalogue::AssetLookups::prepare(conn, library_id));
    QV_TRY(auto delete_thumbnail, Statement::prepare(conn, kDeleteThumbnailSql));
    QV_TRY(auto delete_embeddings, Statement::prepare(conn, kDeleteEmbeddingsSql));
    QV_TRY(auto forget_embedding_jobs, Statement::prepare(conn, catalogue::kForgetAssetEmbeddingJobsSql));
    return FileWriter{std::move(lookups), std::move(batch), std::move(delete_thumbnail),
                      std::move(delete_embeddings), std::move(forget_embedding_jobs)};
  }

  // The path look-up, on a catalogue without the batch's rows when the row
  // it finds is one the batch writes. Should two walked files ever share a
  // path text, a held file with this file's location is written first.
  Result<std::optional<catalogue::LocationMatch>> location_row(const std::string& path, const std::string& location_id,
                                                               std::optional<catalogue::RecordedFile>& recorded) {
    if (batch.holds_location(location_id)) QV_TRY_STATUS(batch.flush());
    QV_TRY(auto found, lookups.location_row(path, recorded));
    if (!found || (!batch.holds_asset(found->asset.asset_id) && !batch.holds_location(found->location_id))) {
      return found;
    }
    QV_TRY_STATUS(batch.flush());
    return lookups.location_row(path, recorded);
  }

  // The content look-up, likewise; a held file with the same signature,
  // name and extension might match, so it is written first.
  Result<std::optional<catalogue::AssetMatch>> content_match(const FoundFile& file) {
    if (batch.holds_content(file.signature, file.file_name, file.extension)) QV_TRY_STATUS(batch.flush());
    QV_TRY(auto found, lookups.by_content(file.signature, file.file_name, file.extension));
    if (!found || !batch.holds_asset(found->asset_id)) return found;
    QV_TRY_STATUS(batch.flush());
    return lookups.by_content(file.signature, file.file_name, file.extension);
  }

  Status record(const std::string& library_id, const FoundFile& file) {
    std::string location_id = make_location_id(library_id, file.path);
    std::optional<catalogue::RecordedFile> recorded;
    QV_TRY(auto at_path, location_row(file.path, location_id, recorded));
    if (at_path && recorded && at_path->location_id == location_id && as_recorded(*recorded, at_path->asset, file)) {
      return batch.add_unchanged(FileRows{at_path->asset.asset_id, file.file_name, file.extension,
                                          mime_type_for_extension(file.extension), file.file_size,
                                          file.modified_at_fs, file.signature, std::move(location_id), library_id,
                                          file.path});
    }
    std::optional<catalogue::AssetMatch> found;
    if (at_path) found = std::move(at_path->asset);
    const bool by_location = found.has_value();
    if (!found) {
      QV_TRY(auto by_content, content_match(file));
      found = std::move(by_content);
    }
    const std::string asset_id = found ? found->asset_id : make_asset_id(library_id, file.relative_path);
    if (by_location && found->partial_hash && *found->partial_hash != file.signature) {
      QV_TRY_STATUS(delete_thumbnail.run({asset_id}));
      QV_TRY_STATUS(delete_embeddings.run({asset_id}));
      // Without this, a job that failed on the old content would keep the
      // new content from ever being queued.
      const catalogue::EmbeddingJobIdBounds bounds = catalogue::embedding_job_id_bounds(asset_id);
      QV_TRY_STATUS(forget_embedding_jobs.run({asset_id, bounds.after, bounds.before}));
    }
    return batch.add(FileRows{asset_id, file.file_name, file.extension, mime_type_for_extension(file.extension),
                              file.file_size, file.modified_at_fs, file.signature, std::move(location_id),
                              library_id, file.path});
  }
};

std::string invalid_names_message(const InvalidNames& skipped) {
  const bool one = skipped.count == 1;
  return std::to_string(skipped.count) + (one ? " name in the folder " : " names in the folder ") + skipped.folder +
         (one ? " is" : " are") + " not valid UTF-8; such files and folders are skipped";
}

// Writes one walked library in committed pieces, each recording files for at
// most kScanPieceBudget and kScanFilesPerPiece files, then writing them: a
// hold of the write lock well under the busy time-out other writers wait
// (connection.h), with a pause after it while another writer waits. Files
// in walk order, each file whole in one piece, then a last piece with the
// library's bookkeeping (scan_bookkeeping.h). A failure rolls back only the
// open piece; the pieces before stay, and the next scan of the library finds
// their rows by path and completes the rest. Each piece reads before it
// writes while thumbnail, embedding and command writes go on, so it takes
// the write lock at its start; a busy catalogue there is waited out. The
// pieces' commits do not wait for the disk (ScanPieceWrites).
Status write_library(Connection& conn, const SourceFolder& library, const WalkOutcome& walk,
                     const ScanContext& context) {
  using Clock = std::chrono::steady_clock;
  QV_TRY_STATUS(catalogue::retry_while_busy([&] { return catalogue::prepare_library_scan(conn); }));
  // Declared before every piece, so it ends after the last piece's
  // transaction (rolled back or committed).
  QV_TRY(catalogue::ScanPieceWrites piece_writes, catalogue::ScanPieceWrites::begin(conn));
  auto begin_piece = [&] {
    return catalogue::retry_while_busy([&] { return catalogue::Transaction::begin_write(conn); });
  };
  auto commit_piece = [&](catalogue::Transaction& piece, Clock::time_point started) -> Status {
    QV_TRY_STATUS(piece.commit());
    const auto held = Clock::now() - started;
    if (context.on_write_held) context.on_write_held(held);
    return {};
  };
  // Writers that wait for the lock poll for it (SQLite's busy handler
  // sleeps up to 100 ms between tries), and the next piece would otherwise
  // take it back at once: a command could wait behind piece after piece.
  // When a connection of this process is asleep waiting for a lock, the
  // lock stays free until it wakes, and a little longer for it to take the
  // lock (the next piece then waits for it). On a quiet catalogue the next
  // piece follows at once; a waiter in another process is not seen, so once
  // per context.quiet_pause_every without a pause the scan leaves the lock
  // free for a whole poll interval anyway.
  auto last_pause = context.now();
  auto let_others_write = [&] {
    const auto now = context.now();
    const auto waiter_wakes = catalogue::lock_waiters_wake_at();
    Clock::duration pause{0};
    if (waiter_wakes > now) {
      pause = std::min<Clock::duration>(waiter_wakes - now, kWaitingWriterPoll) + kWakingWriterMargin;
    } else if (now - last_pause >= context.quiet_pause_every) {
      pause = kWaitingWriterPoll + kWakingWriterMargin;
    }
    if (pause == Clock::duration{0}) return;
    std::this_thread::sleep_for(pause);
    last_pause = context.now();
    if (context.on_paused) context.on_paused(pause);
  };
  {
    QV_TRY(FileWriter writer, FileWriter::prepare(conn, library.id));
    std::size_t next = 0;
    while (next < walk.files.size()) {
      QV_TRY(catalogue::Transaction piece, begin_piece());
      const auto started = Clock::now();
      const std::size_t piece_end = std::min(walk.files.size(), next + kScanFilesPerPiece);
      do {
        QV_TRY_STATUS(writer.record(library.id, walk.files[next]));
        ++next;
      } while (next < piece_end && Clock::now() - started < context.piece_budget);
      QV_TRY_STATUS(writer.batch.flush());
      QV_TRY_STATUS(commit_piece(piece, started));
      let_others_write();
    }
  }
  QV_TRY(catalogue::Transaction last, begin_piece());
  const auto started = Clock::now();
  QV_TRY_STATUS(catalogue::end_library_scan(conn, library.id));
  QV_TRY_STATUS(catalogue::mark_unlocated_assets_missing(conn, library.id));
  if (walk.read_errors > 0) {
    QV_TRY_STATUS(catalogue::record_scan_error(conn, library.id, library.path, catalogue::kReadErrorKind,
                                               std::to_string(walk.read_errors) + " entries could not be read"));
  }
  for (const std::string& folder : walk.too_deep_folders) {
    QV_TRY_STATUS(catalogue::record_scan_error(conn, library.id, folder, catalogue::kFolderTooDeepKind,
                                               catalogue::kFolderTooDeepMessage));
  }
  for (const InvalidNames& skipped : walk.invalid_names) {
    QV_TRY_STATUS(catalogue::record_scan_error(conn, library.id, skipped.folder, catalogue::kInvalidNameKind,
                                               invalid_names_message(skipped)));
  }
  return commit_piece(last, started);
}

bool is_existing_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void emit_scan_progress(state::EventSink& events, std::string_view library_id, std::uint64_t discovered,
                        std::uint64_t total_discovered) {
  state::emit_event(events, ScanProgressEvent{discovered, total_discovered, std::string(library_id)});
}

void record_scan_job_status(const std::filesystem::path& catalogue_path, state::EventSink& events,
                            std::string_view library_id, std::string_view status,
                            std::optional<std::string> message) {
  catalogue::ScanJobUpdate update;
  update.status = std::string(status);
  if (status == "running") {
    update.mark_started = true;
  } else if (status == "completed") {
    update.mark_finished = true;
  } else if (status == "error") {
    update.error = message ? std::move(*message) : std::string("scan failed");
    update.mark_finished = true;
  } else {
    return;
  }
  auto done = catalogue::retry_while_busy(
      [&] { return catalogue::update_scan_job_status(catalogue_path, library_id, update); });
  if (!done.ok()) {
    state::emit_event(events, JobErrorEvent{make_scan_job_id(library_id), std::nullopt, done.error()});
  }
}

Result<LibraryState> scan_libraries(const ScanContext& context, const std::vector<SourceFolder>& libraries,
                                    const std::string& priority_strategy) {
  QV_TRY(Connection conn, catalogue::open_connection(context.catalogue_path));
  LibraryState outcome;
  std::uint64_t total = 0;
  std::uint64_t pass_errors = 0;
  for (const SourceFolder& library : libraries) {
    QV_TRY_STATUS(context.control.wait_while_paused());
    SourceFolder record = library;
    if (!library.selected) {
      outcome.source_folders.push_back(std::move(record));
      continue;
    }
    if (!is_existing_directory(library.path)) {
      QV_TRY_STATUS(catalogue::record_scan_error(conn, library.id, library.path, catalogue::kFolderUnreadableKind,
                                                 catalogue::kFolderUnreadableMessage));
      record_scan_job_status(context.catalogue_path, context.events, library.id, "error",
                             catalogue::kFolderUnreadableMessage);
      record.status = "error";
      outcome.source_folders.push_back(std::move(record));
      ++pass_errors;
      continue;
    }
    QV_TRY_STATUS(context.control.begin_library_walk(context.run_id, library.id));
    record_scan_job_status(context.catalogue_path, context.events, library.id, "running");

    WalkOptions walk_options;
    walk_options.file_limit = context.file_limit;
    walk_options.excluded_folders = context.excluded_folders;
    walk_options.checkpoint = [&] { return context.control.wait_while_paused(); };
    walk_options.on_recorded = [&](std::uint64_t count) {
      if (count % kScanProgressEvery == 0) emit_scan_progress(context.events, library.id, count, total + count);
    };
    QV_TRY(WalkOutcome walk, walk_library(library.path, walk_options));
    QV_TRY_STATUS(write_library(conn, library, walk, context));
    // Speed only: a failure here leaves the log longer or the statistics
    // older until the next scan. A small library's scan takes none: they
    // would describe a catalogue of a few rows.
    (void)catalogue::settle_after_long_write(conn, walk.files.size());

    const std::uint64_t count = walk.files.size();
    emit_scan_progress(context.events, library.id, count, total + count);
    if (walk.read_errors > 0) {
      record_scan_job_status(context.catalogue_path, context.events, library.id, "error", kReadErrorsJobMessage);
    } else if (!walk.invalid_names.empty()) {
      record_scan_job_status(context.catalogue_path, context.events, library.id, "error", kInvalidNamesJobMessage);
    } else if (!walk.too_deep_folders.empty()) {
      record_scan_job_status(context.catalogue_path, context.events, library.id, "error", kTooDeepJobMessage);
    } else {
      record_scan_job_status(context.catalogue_path, context.events, library.id, "completed");
    }
    record.discovered = count;
    record.size_label = std::to_string(count) + (walk.truncated ? "+ files" : " files");
    const bool skipped = !walk.invalid_names.empty() || !walk.too_deep_folders.empty();
    record.status = walk.read_errors > 0 || skipped ? "error" : "ready";
    outcome.source_folders.push_back(std::move(record));
    total += count;
    pass_errors += walk.read_errors;
  }
  if (!context.read_counters) return outcome;
  QV_TRY(outcome.indexing_summary, catalogue::load_indexing_summary(conn, priority_strategy));
  outcome.indexing_summary.errors += pass_errors;
  return outcome;
}

}  // namespace qv::indexing

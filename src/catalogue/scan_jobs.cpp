// The scan-job queue; see scan_jobs.h.
#include "catalogue/scan_jobs.h"

#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "core/ids.h"

namespace qv::catalogue {

// Keeps the scan queue in index_jobs by changing status text in place, with statements that touch
// only rows whose job_type is scan_library. The path overloads open a connection for one call and
// forward to the overload that takes a connection, so the SQL stands once. Queueing writes several
// rows and needs the write transaction; the other writers are one UPDATE each, which SQLite
// applies whole or not at all.
Status queue_library_scans(Connection& conn, const std::vector<SourceFolder>& folders) {
  return in_write_transaction(conn, [&]() -> Status {
    // Prepared once and bound anew per folder. If an id occurs twice in the list, the later one
    // takes the conflict branch and its position wins: at 0 and 3 the job ends with priority 3.
    QV_TRY(Statement upsert, Statement::prepare(conn,
        "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, attempts, error, "
        "created_at, updated_at, started_at, finished_at) "
        "VALUES (?1, NULL, 'scan_library', NULL, ?2, 'queued', 0, NULL, datetime('now'), datetime('now'), NULL, NULL) "
        "ON CONFLICT(id) DO UPDATE SET priority = excluded.priority, status = 'queued', error = NULL, "
        "updated_at = excluded.updated_at, started_at = NULL, finished_at = NULL"));
    // With folders A, B (unselected) and C, the jobs get priorities 0 and 2. The gap does no harm,
    // as priorities are only sorted by.
    for (std::size_t position = 0; position < folders.size(); ++position) {
      const SourceFolder& folder = folders[position];
      if (!folder.selected) continue;
      QV_TRY_STATUS(upsert.bind_all({make_scan_job_id(folder.id), static_cast<double>(position)}));
      QV_TRY_STATUS(upsert.run_to_end());
      // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
      // bind_all depends on this.
      upsert.reset();
    }
    return {};
  });
}

Status queue_library_scans(const std::filesystem::path& catalogue_path, const std::vector<SourceFolder>& folders) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return queue_library_scans(conn, folders);
}

Status update_scan_job_status(Connection& conn, std::string_view library_id, const ScanJobUpdate& update) {
  // The error is written on each call, so an update without one clears the old text. COALESCE
  // keeps the first start time when a job is marked started again.
  QV_TRY_STATUS(execute(conn,
      "UPDATE index_jobs SET status = ?2, error = ?3, updated_at = datetime('now'), "
      "started_at = CASE WHEN ?4 THEN COALESCE(started_at, datetime('now')) ELSE started_at END, "
      "finished_at = CASE WHEN ?5 THEN datetime('now') ELSE finished_at END "
      "WHERE id = ?1 AND job_type = 'scan_library'",
      {make_scan_job_id(library_id), update.status, update.error, update.mark_started, update.mark_finished}));
  return {};
}

Status update_scan_job_status(const std::filesystem::path& catalogue_path, std::string_view library_id,
                              const ScanJobUpdate& update) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return update_scan_job_status(conn, library_id, update);
}

Result<std::uint64_t> pause_scan_jobs(Connection& conn) {
  return execute(conn,
                 "UPDATE index_jobs SET status = 'paused', updated_at = datetime('now') "
                 "WHERE job_type = 'scan_library' AND status = 'running'");
}

Result<std::uint64_t> pause_scan_jobs(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return pause_scan_jobs(conn);
}

Result<std::uint64_t> resume_scan_jobs(Connection& conn) {
  return execute(conn,
                 "UPDATE index_jobs SET status = 'running', updated_at = datetime('now') "
                 "WHERE job_type = 'scan_library' AND status = 'paused'");
}

Result<std::uint64_t> resume_scan_jobs(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return resume_scan_jobs(conn);
}

// Matches every running job and cannot tell a leftover from a live one, so it must run before a
// scan pass begins.
Result<std::uint64_t> requeue_interrupted_scan_jobs(Connection& conn) {
  return execute(conn,
                 "UPDATE index_jobs SET status = 'queued', started_at = NULL, updated_at = datetime('now') "
                 "WHERE job_type = 'scan_library' AND status = 'running'");
}

Result<std::uint64_t> requeue_interrupted_scan_jobs(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return requeue_interrupted_scan_jobs(conn);
}

Result<std::vector<std::string>> list_libraries_with_queued_scans(Connection& conn) {
  // The join rebuilds the job id from the library id, so the prefix must agree with
  // make_scan_job_id. Equal priorities fall back to library id order.
  return query_rows(conn,
                    "SELECT lib.id FROM index_jobs job JOIN libraries lib ON job.id = 'scan-' || lib.id "
                    "WHERE job.job_type = 'scan_library' AND job.status = 'queued' AND lib.status = 'active' "
                    "ORDER BY job.priority, lib.id",
                    {}, [](Row& row) { return row.try_get<std::string>(0); });
}

Result<std::vector<std::string>> list_libraries_with_queued_scans(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return list_libraries_with_queued_scans(conn);
}

}  // namespace qv::catalogue

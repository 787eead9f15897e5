// Catalogue start-up; see startup.h.
#include "catalogue/startup.h"

#include <system_error>

#include "catalogue/connection.h"
#include "catalogue/schema/migrations.h"
#include "catalogue/seed.h"
#include "core/path_helpers.h"

namespace qv::catalogue {
namespace {

// A folder that already exists is no error for create_directories, so later starts pass through
// unchanged; missing parents are made as well.
Status create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // A file already standing at the path must not pass for the folder.
  if (!error && !std::filesystem::is_directory(folder, error) && !error) {
    // is_directory answered without an error, so the code is still clear and must be set for the
    // test below to fail with a message.
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return fail("failed to create directory " + path_string(folder) + ": " + error.message());
  return {};
}

}  // namespace

// The order matters: SQLite does not create missing folders, so they come before the connection,
// and the seed writes to tables the migrations make.
Result<DatabaseStatus> open_catalogue(const std::filesystem::path& app_data_dir) {
  const auto sqlite_path = app_data_dir / kCatalogueFileName;
  const auto thumbnails_dir = app_data_dir / kThumbnailsFolderName;
  const auto models_dir = app_data_dir / kModelsFolderName;
  const auto vectors_dir = app_data_dir / kVectorsFolderName;

  for (const auto& folder : {app_data_dir, thumbnails_dir, models_dir, vectors_dir}) {
    QV_TRY_STATUS(create_folder(folder));
  }

  QV_TRY(Connection conn, open_connection(sqlite_path));
  QV_TRY_STATUS(enable_write_ahead_log(conn));
  const auto migrations = catalogue_migrations();
  QV_TRY_STATUS(apply_migrations(conn, migrations));
  QV_TRY_STATUS(seed_model_catalogue(conn));
  // Read back from the table, so the check rests on what was recorded. Only a missing known
  // version fails; additional recorded versions pass and are reported in the status.
  QV_TRY(auto applied, list_applied_migrations(conn));
  for (const auto& migration : migrations) {
    if (!migration_is_applied(applied, migration.version)) {
      return fail("migration " + migration.version + " was not applied");
    }
  }

  DatabaseStatus status;
  status.app_data_dir = path_string(app_data_dir);
  status.sqlite_path = path_string(sqlite_path);
  status.thumbnails_dir = path_string(thumbnails_dir);
  status.models_dir = path_string(models_dir);
  status.vector_store_dir = path_string(vectors_dir);
  // Moved only here, since the check above still reads the list.
  status.applied_migrations = std::move(applied);
  return status;
}

}  // namespace qv::catalogue

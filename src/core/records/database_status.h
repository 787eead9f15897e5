// `DatabaseStatus`: the data locations and the migration report that the
// catalogue's start-up (catalogue/startup.h) makes once per process. Every
// later catalogue operation takes `sqlite_path` from it; the initial-state
// answer carries it to the front end.
#pragma once

#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {

struct DatabaseStatus {
  std::string app_data_dir;
  std::string sqlite_path;
  std::string thumbnails_dir;
  std::string models_dir;
  std::string vector_store_dir;
  std::vector<std::string> applied_migrations;  // ascending, as read at the end of start-up

  bool operator==(const DatabaseStatus&) const = default;
};

// {"appDataDir","sqlitePath","thumbnailsDir","modelsDir","vectorStoreDir","appliedMigrations"}
void write_json(JsonWriter& out, const DatabaseStatus& status);

// The compact JSON text of write_json.
std::string serialize_database_status(const DatabaseStatus& status);

}  // namespace qv

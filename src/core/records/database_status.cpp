// JSON writer of DatabaseStatus; see database_status.h.
#include "core/records/database_status.h"

#include "core/records/json_text.h"

namespace qv {

void write_json(JsonWriter& out, const DatabaseStatus& status) {
  out.begin_object()
      .field("appDataDir", status.app_data_dir)
      .field("sqlitePath", status.sqlite_path)
      .field("thumbnailsDir", status.thumbnails_dir)
      .field("modelsDir", status.models_dir)
      .field("vectorStoreDir", status.vector_store_dir)
      .key("appliedMigrations");
  // Fills the value of the key written just above, so no other writer call may come between. The
  // closing brace then follows, which makes the migrations the last member of the object.
  write_json_array(out, status.applied_migrations);
  out.end_object();
}

std::string serialize_database_status(const DatabaseStatus& status) { return to_json_text(status); }

}  // namespace qv

// The catalogue's four schema scripts and the runner that applies them at
// start-up (startup.cpp). Every later catalogue module relies on the tables,
// columns and indexes made here.
//
// Invariants:
//   1. Every table and index statement creates its object only when missing,
//      so a script can run again without changing anything (the keyword-index
//      back-fill of "0004_asset_search_fts" only adds rows for visible assets
//      that have none).
//   2. Each script's last statement records its version with an insert that
//      ignores an existing row: the first `applied_at` of a version stays.
//   3. A script runs as one batch with no transaction around it; a failing
//      statement leaves the ones before it applied and the version unrecorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

struct CatalogueMigration {
  std::string version;  // e.g. "0001_initial"
  std::string script;   // statements separated by ";", CRLF line ends
};

// The four migrations, always in this order: "0001_initial",
// "0002_v1_operational_tables", "0003_query_performance_indexes",
// "0004_asset_search_fts".
std::vector<CatalogueMigration> catalogue_migrations();

// Versions recorded in `schema_migrations`, in ascending text order.
Result<std::vector<std::string>> list_applied_migrations(Connection& conn);

// True when `version` equals one of `applied` exactly.
bool migration_is_applied(const std::vector<std::string>& applied, std::string_view version);

// Runs `migrations` in order: the script of "0001_initial" every time, every other
// one only when `schema_migrations` holds no row of its version. The first
// failure (existence query or script) ends the run with its text.
Status apply_migrations(Connection& conn, const std::vector<CatalogueMigration>& migrations);

}  // namespace qv::catalogue

// Catalogue start-up: where the catalogue file and its sibling folders live,
// creating and migrating the file, seeding it, and the `DatabaseStatus` that
// the application core keeps for the rest of the process. Called once from
// the application's set-up step.
#pragma once

#include <filesystem>

#include "core/records/database_status.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr const char* kCatalogueFileName = "zendrithai.sqlite3";
inline constexpr const char* kThumbnailsFolderName = "thumbnails";
inline constexpr const char* kModelsFolderName = "models";
inline constexpr const char* kVectorsFolderName = "vectors";

// Given the application data directory D: makes D and its "thumbnails",
// "models" and "vectors" folders (a failure: "failed to create directory
// {path}: {os text}", and no catalogue file is made); opens D/zendrithai.sqlite3
// as a configured connection (created when missing); switches it to
// write-ahead logging; applies the migrations; seeds the model catalogue and
// default settings; checks that all four versions are recorded ("migration {}
// was not applied" otherwise). Every other failure is SQLite's own message.
// Requires: called once per process, before any other catalogue operation.
Result<DatabaseStatus> open_catalogue(const std::filesystem::path& app_data_dir);

}  // namespace qv::catalogue

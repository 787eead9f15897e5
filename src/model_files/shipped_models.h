// Installs the models shipped in the application's resource directory into
// the models folder at start-up. A shipped model directory (one holding a
// "model_manifest.json") whose installed copy has the same manifest only gets
// its missing files back; a different or missing installed manifest means the
// installed directory is replaced. Loose files are copied once and never
// updated. Symbolic links in the shipped tree are skipped.
//
// Runs once on the start-up path before anything else touches the models
// folder; takes no lock. Every failure is the operating system's error text
// for the failed step; the first one ends the installation and what was
// already copied or removed stays so.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace qv::model_files {

// Syncs resource_dir/"models" into models_dir; success without doing
// anything when the resource directory has no "models" folder.
Status install_shipped_models(const std::filesystem::path& resource_dir, const std::filesystem::path& models_dir);

// The recursive step: see the file comment.
Status sync_shipped_model_dirs(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the files of `source` that are missing under `target`, recursively;
// existing files are left untouched, links skipped.
Status copy_model_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies one file, creating the target's parent folders.
Status copy_model_dir_entry(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qv::model_files

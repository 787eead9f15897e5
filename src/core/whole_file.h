// Reading a small file whole: model manifests and preprocessor configs. Large
// or binary inputs (images, vector files) have their own readers that bound
// and stage the read. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace qv {

// Every byte of the file at `path`. Failure: the operating system's error text
// for the open or the read (see os_error.h), e.g. "Is a directory".
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace qv

// The file signature by which the catalogue recognises an unchanged file
// without reading it: the size in bytes, ":", and the last-write time in whole
// seconds since 1970-01-01 UTC (nothing after the colon for a time before
// 1970). Both come from file metadata. The scan stores it as an asset's
// `partial_hash`; the root check compares it to find a moved library. Pure
// except signature_of_file, which reads metadata; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::indexing {

// "12345:1700000000", or "12345:" when `modified` lies before 1970.
std::string file_signature(std::uint64_t size_bytes, const struct timespec& modified);

// The signature of the file at `path`, links followed; nullopt when its
// metadata cannot be read or it is a folder.
std::optional<std::string> signature_of_file(const std::filesystem::path& path);

}  // namespace qv::indexing

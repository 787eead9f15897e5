// File signatures from metadata; see file_signature.h.
#include "indexing/file_signature.h"

namespace qv::indexing {

std::string file_signature(std::uint64_t size_bytes, const struct timespec& modified) {
  std::string signature = std::to_string(size_bytes) + ":";
  // tv_nsec is never negative, so any time before 1970 has tv_sec below 0.
  if (modified.tv_sec >= 0) signature += std::to_string(modified.tv_sec);
  return signature;
}

std::optional<std::string> signature_of_file(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  return file_signature(static_cast<std::uint64_t>(info.st_size), info.st_mtim);
}

}  // namespace qv::indexing

// A fresh temporary directory for one test, removed with everything in it when
// the object goes out of scope.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace qv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Absolute path of a file under tests/fixtures.
std::filesystem::path fixture_path(const std::string& relative);

// Writes `content` to `path` (creating parent folders), replacing any file.
void write_file(const std::filesystem::path& path, const std::string& content);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Sets a file's access and modification times to `seconds` since the epoch;
// a failure fails the calling test.
void set_mtime(const std::filesystem::path& path, std::time_t seconds);

}  // namespace qv::testing

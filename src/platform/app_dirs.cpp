// The application's data and resource folders; see app_dirs.h.
#include "platform/app_dirs.h"

#include <cstdlib>
#include <system_error>

#include "core/os_error.h"

namespace qv::platform {
namespace {

std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_absolute_text(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty() && value->front() == '/';
}

}  // namespace

DataDirEnvironment DataDirEnvironment::from_process() {
  return DataDirEnvironment{read_variable("HOME"), read_variable("XDG_DATA_HOME")};
}

Result<std::filesystem::path> user_data_dir(std::string_view identifier, const DataDirEnvironment& environment) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos) {
    return fail("invalid application identifier: " + std::string(identifier));
  }
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is
  // ignored, so the data never lands below whatever folder we started in.
  if (is_absolute_text(environment.xdg_data_home)) {
    return (std::filesystem::path(*environment.xdg_data_home) / identifier).lexically_normal();
  }
  if (!is_absolute_text(environment.home)) return fail("no home folder: HOME is not set to an absolute path");
  return (std::filesystem::path(*environment.home) / ".local" / "share" / identifier).lexically_normal();
}

Result<std::filesystem::path> executable_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot resolve the executable: " + os_error_text(error));
  return executable.parent_path();
}

}  // namespace qv::platform

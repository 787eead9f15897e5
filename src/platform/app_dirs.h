// Where the application keeps its data and finds its shipped resources on
// Linux: the per-user data folder is "$XDG_DATA_HOME/<identifier>" (with
// "$HOME/.local/share" when XDG_DATA_HOME is unset, empty or not absolute, as
// the XDG base-directory rules say), and the resources lie in the folder that
// holds the running executable. Both can be overridden by the caller (tests,
// the command host), so nothing here reads more than it is handed.
//
// Pure given its inputs, apart from executable_dir (one readlink); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::platform {

// The environment values the data folder depends on (unset = nullopt).
struct DataDirEnvironment {
  std::optional<std::string> home;           // HOME
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME

  // Reads both variables of this process.
  static DataDirEnvironment from_process();
};

// "<XDG_DATA_HOME>/<identifier>", else "<HOME>/.local/share/<identifier>".
// Fails with "no home folder: HOME is not set to an absolute path" when
// neither variable gives an absolute base, and with "invalid application
// identifier: {id}" for an identifier that is empty, "." or "..", or holds a
// "/" (it must name one folder).
Result<std::filesystem::path> user_data_dir(std::string_view identifier, const DataDirEnvironment& environment);

// The folder of the running executable (/proc/self/exe resolved), or the
// system's error text.
Result<std::filesystem::path> executable_dir();

}  // namespace qv::platform

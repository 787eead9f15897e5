// The user's own folders (Documents, Desktop, Downloads, Pictures) as the
// desktop's user-dirs configuration names them: the places besides a library's
// old neighbourhood where the root check looks for a library folder the user
// moved. Used by the library root check.
//
// The configuration is $XDG_CONFIG_HOME/user-dirs.dirs ($HOME/.config when
// XDG_CONFIG_HOME is unset or not absolute), lines of the form
//   XDG_PICTURES_DIR="$HOME/Bilder"
// with a value that is either "$HOME/..." or an absolute path. A folder that
// is not configured, or whose line cannot be read, takes its usual English
// name below $HOME. The desktop turns a folder off by pointing it at $HOME
// itself; such a folder is left out, since the home is no place to search.
//
// Pure given its inputs: the environment is read once by the caller and
// handed in. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The environment values the user folders depend on (unset = nullopt).
struct UserFolderEnvironment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME

  // Reads both variables of this process.
  static UserFolderEnvironment from_process();
};

// The folders for Documents, Desktop, Downloads and Pictures, in that order,
// each at most once. Without a home, only folders configured by an absolute
// path remain. The folders need not exist.
std::vector<std::filesystem::path> user_folders(const UserFolderEnvironment& environment);

// The value of one `KEY="value"` line of user-dirs.dirs for `key`, with
// "$HOME" at its start replaced by `home`; nullopt when the text holds no
// usable line for the key (a later line wins over an earlier one).
std::optional<std::filesystem::path> user_dirs_entry(std::string_view config_text, std::string_view key,
                                                     const std::optional<std::string>& home);

}  // namespace qv::platform

// The user-dirs folders with their English fallbacks; see user_folders.h.
#include "platform/user_folders.h"

#include <cstdlib>

#include "core/whole_file.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Turns environment values and the text of user-dirs.dirs into a list of folders. user_folders
// locates and reads the configuration, then asks user_dirs_entry for each key of the table below,
// whose order is the order of the result. A key without a usable entry falls back to its English
// name below the home; the home itself and repeats are dropped. user_dirs_entry works on text
// alone and touches no file.
struct UserFolderKind {
  const char* key;
  const char* english_name;
};

constexpr UserFolderKind kUserFolderKinds[] = {
    {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_DESKTOP_DIR", "Desktop"},
    {"XDG_DOWNLOAD_DIR", "Downloads"},
    {"XDG_PICTURES_DIR", "Pictures"},
};

// A carriage return is removed only at the end, where a CRLF line leaves it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The text between the quotes of `"..."`, backslash escapes undone; nullopt
// when the value is not one quoted text.
std::optional<std::string> unquote(std::string_view value) {
  // The size test matters for a lone quote, which is both front and back.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash makes the next character literal, so a\"b becomes a"b; a backslash at the very
    // end is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    else if (value[i] == '"') return std::nullopt;
    text += value[i];
  }
  return text;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

UserFolderEnvironment UserFolderEnvironment::from_process() {
  return UserFolderEnvironment{environment_value("HOME"), environment_value("XDG_CONFIG_HOME")};
}

std::optional<fs::path> user_dirs_entry(std::string_view config_text, std::string_view key,
                                        const std::optional<std::string>& home) {
  std::optional<fs::path> found;
  while (!config_text.empty()) {
    const std::size_t end = config_text.find('\n');
    std::string_view line = trim_blanks(config_text.substr(0, end));
    // On the last line end is npos, and npos + 1 would wrap to 0 and read the same text forever.
    config_text = end == std::string_view::npos ? std::string_view() : config_text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trim_blanks(line.substr(0, equals)) != key) continue;
    const auto value = unquote(trim_blanks(line.substr(equals + 1)));
    // An unreadable line is skipped without clearing found, so an earlier usable line for the key
    // still counts.
    if (!value) continue;
    constexpr std::string_view kHome = "$HOME";
    // With home /home/u, "$HOME/Bilder" gives /home/u/Bilder. "$HOMEX" fits neither branch and is
    // passed over.
    if (value->compare(0, kHome.size(), kHome) == 0 &&
        (value->size() == kHome.size() || (*value)[kHome.size()] == '/')) {
      if (!home || home->empty()) continue;
      // Joined as strings: the rest starts with a slash, and the path operator / would let it
      // replace the home.
      found = fs::path(*home + value->substr(kHome.size()));
    } else if (!value->empty() && value->front() == '/') {
      found = fs::path(*value);
    }
  }
  return found;
}

std::vector<fs::path> user_folders(const UserFolderEnvironment& environment) {
  const bool has_home = environment.home && !environment.home->empty() && environment.home->front() == '/';
  fs::path config_dir;
  if (environment.xdg_config_home && !environment.xdg_config_home->empty() &&
      environment.xdg_config_home->front() == '/') {
    config_dir = *environment.xdg_config_home;
  } else if (has_home) {
    config_dir = fs::path(*environment.home) / ".config";
  }
  std::string config_text;
  if (!config_dir.empty()) {
    auto read = read_whole_file(config_dir / "user-dirs.dirs");
    // A failed read leaves the text empty, so each key takes its fallback.
    if (read.ok()) config_text = std::move(read).value();
  }

  // A relative HOME is treated like an unset one.
  const std::optional<std::string> home = has_home ? environment.home : std::nullopt;
  const fs::path home_folder = has_home ? fs::path(*environment.home).lexically_normal() : fs::path();
  std::vector<fs::path> folders;
  for (const auto& kind : kUserFolderKinds) {
    std::optional<fs::path> folder = user_dirs_entry(config_text, kind.key, home);
    if (!folder && has_home) folder = fs::path(*environment.home) / kind.english_name;
    if (!folder) continue;
    // Folders are compared by normalized text, so /home/u/x/.. equals the home /home/u; symbolic
    // links are not resolved.
    fs::path normal = folder->lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();  // "a/b/" -> "a/b"
    fs::path home_normal = home_folder;
    if (home_normal.has_relative_path() && !home_normal.has_filename()) home_normal = home_normal.parent_path();
    if (has_home && normal == home_normal) continue;  // turned off by pointing at the home
    bool listed = false;
    for (const auto& earlier : folders) listed = listed || earlier == normal;
    if (!listed) folders.push_back(std::move(normal));
  }
  return folders;
}

}  // namespace qv::platform

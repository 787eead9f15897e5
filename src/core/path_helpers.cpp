// The normal form of paths and the containment rule between paths and roots.
#include "core/path_helpers.h"

#include "core/unicode.h"

namespace qv {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ascii_insensitive(std::string_view text, std::string_view prefix_lower) {
  if (text.size() < prefix_lower.size()) return false;
  for (std::size_t i = 0; i < prefix_lower.size(); ++i) {
    if (ascii_lower(text[i]) != prefix_lower[i]) return false;
  }
  return true;
}

enum class Containment { root_itself, inside, outside };

// P and R are the lower-cased normal forms of the path and the root.
Containment contain(std::string_view p, std::string_view r) {
  if (p == r) return Containment::root_itself;
  if (r.empty()) return (!p.empty() && p.front() == '/') ? Containment::inside : Containment::outside;
  if (p.size() <= r.size() || !p.starts_with(r)) return Containment::outside;
  if (r.back() == '/') return Containment::inside;
  return p[r.size()] == '/' ? Containment::inside : Containment::outside;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string text(trim_white_space(path));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (starts_with_ascii_insensitive(text, "//?/unc/")) {
    text.replace(0, 8, "//");
  } else if (text.starts_with("//?/")) {
    text.erase(0, 4);
  }
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  if (end == 0) return text;  // empty, or only slashes: kept as they stand
  text.resize(end);
  if (text.size() == 2 && is_ascii_letter(text[0]) && text[1] == ':') text.push_back('/');
  return text;
}

bool path_is_within(std::string_view path, std::string_view root) {
  return contain(to_lower_full(normalize_path(path)), to_lower_full(normalize_path(root))) != Containment::outside;
}

std::optional<std::vector<std::string>> relative_components_within(std::string_view path, std::string_view root) {
  const std::string normal_path = normalize_path(path);
  const std::string normal_root = normalize_path(root);
  switch (contain(to_lower_full(normal_path), to_lower_full(normal_root))) {
    case Containment::root_itself: return std::vector<std::string>{};
    case Containment::outside: return std::nullopt;
    case Containment::inside: break;
  }
  // The remainder starts where the root ends in the normal path. Lower-casing
  // can change a text's length ("İ" grows by a byte), so that place is found by
  // walking the path's characters and adding up their lower-cased lengths until
  // they reach the lower-cased root; plain byte positions of the lower-cased
  // copy would cut a name short or split a character there.
  const std::size_t lowered_root_size = to_lower_full(normal_root).size();
  std::optional<std::size_t> root_end;
  std::size_t lowered_size = 0;
  for (const Utf8Char& c : Utf8Chars(normal_path)) {
    if (lowered_size == lowered_root_size) {
      root_end = c.offset;
      break;
    }
    const std::string_view bytes = std::string_view(normal_path).substr(c.offset, c.length);
    lowered_size += (c.length == 1 && c.valid) ? 1 : to_lower_full(bytes).size();
    if (lowered_size > lowered_root_size) break;
  }
  if (!root_end) return std::nullopt;
  const bool root_ends_with_separator = !normal_root.empty() && normal_root.back() == '/';
  const std::size_t start = *root_end + (root_ends_with_separator ? 0 : 1);
  if (start >= normal_path.size()) return std::nullopt;

  std::vector<std::string> components;
  std::string_view rest = std::string_view(normal_path).substr(start);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) components.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (components.empty()) return std::nullopt;  // only separators below the root
  return components;
}

bool has_hidden_component(const std::filesystem::path& path) {
  // The platform's own separators only: on Linux "\\" is an ordinary byte of a
  // name, so "x\\.y.jpg" is a visible file.
#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  const auto& native = path.native();
  std::string_view rest(native);
  while (!rest.empty()) {
    const std::size_t separator = rest.find_first_of(kSeparators);
    const std::string_view component = rest.substr(0, separator);
    if (!component.empty() && component.front() == '.' && component != "." && component != ".." &&
        is_valid_utf8(component)) {
      return true;
    }
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  return false;
}

std::string path_string(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace qv

// See dialog_options.h.
#include "shell/dialog_options.h"

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"

namespace qv::shell {

// Turns the page's open-dialog arguments into checked DialogOptions and the chosen paths back into
// JSON. parse_dialog_options passes each filter extension through case_insensitive_pattern, which
// turns "mp4" into "*.[mM][pP]4". dialog_answer_json needs the same options again, since the
// multiple flag decides the shape of the answer. No state is kept between calls.
std::string case_insensitive_pattern(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string pattern = "*.";
  for (char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      // Bit 0x20 separates the ASCII cases: 'J' (0x4A) becomes 'j' (0x6A), and the offset from 'a'
      // then gives 'J' back.
      const char lower = static_cast<char>(c | 0x20);
      const char upper = static_cast<char>(lower - 'a' + 'A');
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A glob character goes into a class of its own instead of acting as a wildcard: "a*" gives
      // "*.[aA][*]".
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

Result<DialogOptions> parse_dialog_options(std::string_view args_json) {
  JsonReadOptions read_options;
  read_options.positions = JsonPositions::kOmit;
  auto parsed = parse_json(args_json, read_options);
  if (!parsed.ok() || !parsed->is_object()) return fail("invalid dialog options: not an object");
  DialogOptions options;
  // An absent key and null both leave the default in place; another type, such as 1 or "true", is
  // an error and is not converted.
  auto flag = [&](std::string_view key, bool& out) -> Status {
    const JsonValue* value = parsed->find(key);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_bool()) return fail("invalid dialog options: `" + std::string(key) + "` is not a boolean");
    out = value->bool_value();
    return {};
  };
  QV_TRY_STATUS(flag("directory", options.directory));
  QV_TRY_STATUS(flag("multiple", options.multiple));
  QV_TRY_STATUS(flag("canCreateDirectories", options.can_create_directories));
  if (const JsonValue* title = parsed->find("title"); title != nullptr && !title->is_null()) {
    if (!title->is_string()) return fail("invalid dialog options: `title` is not a string");
    options.title = title->string_value();
  }
  if (const JsonValue* filters = parsed->find("filters"); filters != nullptr && !filters->is_null()) {
    if (!filters->is_array()) return fail("invalid dialog options: `filters` is not a list");
    for (const JsonValue& filter : filters->elements()) {
      // An element that is not an object gives null for both lookups, so the single check below
      // rejects it too.
      const JsonValue* name = filter.is_object() ? filter.find("name") : nullptr;
      const JsonValue* extensions = filter.is_object() ? filter.find("extensions") : nullptr;
      if (name == nullptr || !name->is_string() || extensions == nullptr || !extensions->is_array()) {
        return fail("invalid dialog options: a filter needs `name` and `extensions`");
      }
      DialogFilter entry{name->string_value(), {}};
      for (const JsonValue& extension : extensions->elements()) {
        if (!extension.is_string()) return fail("invalid dialog options: an extension is not a string");
        entry.patterns.push_back(case_insensitive_pattern(extension.string_value()));
      }
      options.filters.push_back(std::move(entry));
    }
  }
  return options;
}

std::string dialog_answer_json(const DialogOptions& options, const std::vector<std::string>& paths) {
  JsonWriter writer;
  // Tested before the multiple flag, so a cancelled chooser answers null and not an empty array.
  if (paths.empty()) {
    writer.null();
  } else if (options.multiple) {
    // The flag decides, not the number of paths: a single choice in a multiple chooser is still a
    // list of one.
    writer.begin_array();
    for (const std::string& path : paths) writer.value(path);
    writer.end_array();
  } else {
    writer.value(paths.front());
  }
  return writer.take();
}

}  // namespace qv::shell

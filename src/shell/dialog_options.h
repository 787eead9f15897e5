// The open dialog's options as the page sends them ("shell:open_dialog":
// {title, directory, multiple, canCreateDirectories, filters: [{name,
// extensions}]}) and the file patterns they give. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> patterns;  // glob patterns, case-insensitive in effect
};

struct DialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  bool can_create_directories = false;
  std::vector<DialogFilter> filters;
};

// "*.[jJ][pP][gG]" for "jpg" (or ".jpg"): the chooser's patterns are
// case-sensitive, file names on disk are not reliably lower-case.
std::string case_insensitive_pattern(std::string_view extension);

// Failures name the field: "invalid dialog options: ...".
Result<DialogOptions> parse_dialog_options(std::string_view args_json);

// The answer: null on cancel; a list for a multiple chooser; else one path.
std::string dialog_answer_json(const DialogOptions& options, const std::vector<std::string>& paths);

}  // namespace qv::shell

// See line_reporter.h.
#include "core/line_reporter.h"

#include <cstdio>
#include <string>

namespace qv {

void report_to_stderr(std::string_view line) {
  // Joining text and line break first lets a single fwrite carry the whole line.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qv

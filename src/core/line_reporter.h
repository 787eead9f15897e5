// Where background failures go. A thread of its own has nobody to answer, so
// its failures become one line each through the reporter its starter handed
// in: standard error in the program, a recorder in tests.
#pragma once

#include <functional>
#include <string_view>

namespace qv {

// Writes one line (text without the line break).
using LineReporter = std::function<void(std::string_view)>;

// One line on standard error, written whole.
void report_to_stderr(std::string_view line);

}  // namespace qv

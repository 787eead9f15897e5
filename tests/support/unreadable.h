// Runs code in a child process for which a folder with its permissions taken
// away (mode 000) really cannot be read, whoever runs the tests.
#pragma once

#include <filesystem>
#include <functional>

namespace qv::testing {

// What run_where_unreadable returns when `locked` can still be listed in the
// child (the permission cannot be taken away there, e.g. a root that cannot
// change user, or a process with CAP_DAC_OVERRIDE): the caller skips.
inline constexpr int kPermissionNotEnforced = 125;

// Forks; the child becomes nobody (65534) first when it is root, since
// permissions do not stop root (so whatever the body writes must be writable
// by all), checks that `locked` cannot be opened, then ends with the body's
// result (0-124; anything else becomes 124). Returns that result,
// kPermissionNotEnforced, or -1 when the child did not exit normally.
int run_where_unreadable(const std::filesystem::path& locked, const std::function<int()>& body);

}  // namespace qv::testing

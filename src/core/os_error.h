// The display text of an operating-system error ("No such file or directory"),
// as the system shows it in its failure messages. Used wherever a file or
// descriptor call fails: image reading, model files and downloads, the vector
// store. Pure functions; any thread.
//
// The worker pipes word their errors differently (with the number appended):
// see system_error_text in platform/fd_io.h.
#pragma once

#include <string>
#include <system_error>

namespace qv {

// The text of an errno value.
std::string os_error_text(int errno_value);
// The text of an error code, as std::filesystem reports it.
std::string os_error_text(const std::error_code& error);

}  // namespace qv

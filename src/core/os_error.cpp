// Operating-system error texts; see os_error.h.
#include "core/os_error.h"

namespace qv {

std::string os_error_text(int errno_value) { return std::generic_category().message(errno_value); }

std::string os_error_text(const std::error_code& error) { return error.message(); }

}  // namespace qv

// Which embedded file answers a request on the page scheme, and its type.
#pragma once

#include <span>
#include <string_view>

#include "shell/embedded_files.h"

namespace qv::shell {

// The file for `request_path` (the URI's path, without query or fragment):
// the path itself; else the path with ".html" appended; else "index.html"
// below the path; else "/index.html" (so a reload at "/app" shows the page
// again). An empty path counts as "/". Null only when "/index.html" is
// missing too.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view request_path);

// The MIME type served for a file name, by its extension (case-insensitive);
// "application/octet-stream" for unknown ones.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace qv::shell

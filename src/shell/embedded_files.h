// The files compiled into the executable (cmake/EmbedPage.cmake): the page,
// each at its path below the page root ("/index.html", "/assets/x.js"), and
// the window's raw RGBA icon.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace qv::shell {

struct EmbeddedFile {
  std::string_view path;  // begins with "/"
  std::span<const unsigned char> bytes;
};

// Sorted by path. Lives for the whole process.
std::span<const EmbeddedFile> embedded_page_files();

// 32 x 32 RGBA pixels.
std::span<const unsigned char> embedded_window_icon();

}  // namespace qv::shell

// See page_lookup.h.
#include "shell/page_lookup.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace qv::shell {
namespace {

// Picks an embedded file by trying exact, case-sensitive matches in a fixed order, and reads a
// MIME type off a path's text alone. The file pointer returned points into the caller's span, so
// it is valid only as long as that array.
const EmbeddedFile* find_exact(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace

// "/docs" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html", in that order;
// "/docs/" skips the ".html" step.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view request_path) {
  // Besides naming the root, the default keeps the string non-empty, which the back() calls below
  // need.
  std::string path(request_path.empty() ? std::string_view("/") : request_path);
  if (const EmbeddedFile* file = find_exact(files, path)) return file;
  if (path.back() != '/') {
    if (const EmbeddedFile* file = find_exact(files, path + ".html")) return file;
  }
  std::string below = path.back() == '/' ? path + "index.html" : path + "/index.html";
  if (const EmbeddedFile* file = find_exact(files, below)) return file;
  return find_exact(files, "/index.html");
}

std::string_view mime_type_for_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/a.b/file" the dot is at 2 and the slash
  // at 4, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot + 1));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"}, {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"webp", "image/webp"}, {"gif", "image/gif"},
      {"ico", "image/x-icon"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
  };
  for (const Type& type : kTypes) {
    if (type.extension == extension) return type.mime;
  }
  return "application/octet-stream";
}

}  // namespace qv::shell

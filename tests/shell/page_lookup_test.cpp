#include "shell/page_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::shell {
namespace {

std::vector<EmbeddedFile> files_of(const std::vector<std::string_view>& paths) {
  std::vector<EmbeddedFile> files;
  for (auto path : paths) files.push_back(EmbeddedFile{path, {}});
  return files;
}

TEST(PageLookup, FallsBackInTheOrderPathHtmlIndexThenRootIndex) {
  const auto files = files_of({"/index.html", "/about.html", "/docs/index.html", "/assets/index-abc.js", "/app.html",
                               "/app/index.html"});
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  const Case cases[] = {
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/app", "/app.html"},  // ".html" comes before "index.html" below the path
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/missing/deep/path", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/../etc/passwd", "/index.html"},  // a table lookup: nothing outside the table exists
  };
  for (const Case& c : cases) {
    const EmbeddedFile* file = find_page_file(files, c.request);
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.served) << c.request;
  }
}

TEST(PageLookup, ReloadAtAppShowsThePage) {
  const auto files = files_of({"/index.html", "/assets/index-abc.js"});
  EXPECT_EQ(find_page_file(files, "/app")->path, "/index.html");
  EXPECT_EQ(find_page_file(files, "/app/library")->path, "/index.html");
}

TEST(PageLookup, NothingWithoutRootIndex) {
  const auto files = files_of({"/main.js"});
  EXPECT_EQ(find_page_file(files, "/x"), nullptr);
  EXPECT_EQ(find_page_file(files, "/main.js")->path, "/main.js");
}

TEST(PageLookup, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for_path("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for_path("/assets/index-DUmrjlex.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for_path("/assets/index.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for_path("/assets/favicon-CFXtciuL.ico"), "image/x-icon");
  EXPECT_EQ(mime_type_for_path("/a.dir/noextension"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("/x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace qv::shell

// Which file names the scan catalogues, and the MIME types it stores.
#include "indexing/supported_images.h"

#include <gtest/gtest.h>

namespace qv::indexing {
namespace {

TEST(SupportedImagesTest, ExtensionTable) {
  struct Case {
    std::string name;
    std::optional<std::string> extension;
    std::string mime;
  };
  // Only the text after the last dot decides: "two.dots.jpg" is a jpg, while "photo.jpg.txt" is
  // not. A name that is nothing but ".jpg" has no extension. Bytes that are not valid UTF-8 do no
  // harm before the dot, but give no extension after it.
  const Case cases[] = {
      {"a.jpg", "jpg", "image/jpeg"},      {"A.JPEG", "jpeg", "image/jpeg"},   {"b.Png", "png", "image/png"},
      {"c.webp", "webp", "image/webp"},    {"d.GIF", "gif", "image/gif"},      {"e.bmp", "bmp", "image/bmp"},
      {"f.tif", "tif", "image/tiff"},      {"g.TIFF", "tiff", "image/tiff"},   {"h.heic", "heic", "image/heic"},
      {"i.HEIF", "heif", "image/heif"},    {"j.avif", "avif", "image/avif"},   {"two.dots.jpg", "jpg", "image/jpeg"},
      {"noext", std::nullopt, ""},         {"trailing.", std::nullopt, ""},    {"doc.pdf", std::nullopt, ""},
      {"photo.jpg.txt", std::nullopt, ""}, {"archive.jpgx", std::nullopt, ""}, {".jpg", std::nullopt, ""},
      {"bad.\xff\xfe", std::nullopt, ""},  {"\xff\xfe.png", "png", "image/png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supported_image_extension(c.name), c.extension) << c.name;
    // Rows without an extension carry an empty MIME text that is never compared.
    if (c.extension) {
      EXPECT_EQ(mime_type_for_extension(*c.extension), c.mime) << c.name;
    }
  }
  // The MIME lookup has no failure result: an unknown extension gets the generic binary type.
  EXPECT_EQ(mime_type_for_extension("pdf"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_extension("JPG"), "application/octet-stream");  // callers pass lower case
}

}  // namespace
}  // namespace qv::indexing

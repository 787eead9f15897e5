// libvips' thumbnailer in process (vips_peer.h).
#include "vips_peer.h"

#include <vips/vips.h>

namespace qv::bench {
namespace {

std::string take_vips_error() {
  // libvips appends messages to one shared buffer, so the text is copied and then cleared;
  // otherwise the next failure would repeat this one.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

VipsThumbnail failed() {
  VipsThumbnail result;
  result.error = take_vips_error();
  return result;
}

// Saves `image` (consumed) and reports its size.
VipsThumbnail save(VipsImage* image, const std::filesystem::path& out, int quality) {
  VipsThumbnail result;
  // The size is read while the reference is still held, as the unref below may free the image.
  result.width = static_cast<std::uint32_t>(vips_image_get_width(image));
  result.height = static_cast<std::uint32_t>(vips_image_get_height(image));
  // libvips evaluates lazily, so much of the decoding and resizing runs inside this save, and a
  // damaged source may fail only here. The nullptr ends the option list.
  result.ok = vips_jpegsave(image, out.c_str(), "Q", quality, nullptr) == 0;
  if (!result.ok) result.error = take_vips_error();
  g_object_unref(image);
  return result;
}

}  // namespace

VipsPeerStart start_vips_peer(const char* program_name) {
  VipsPeerStart start;
  if (VIPS_INIT(program_name) != 0) {
    start.reason = "libvips did not start: " + take_vips_error();
    return start;
  }
  // With the cache on, a repeated call with the same arguments could return an earlier result.
  vips_cache_set_max(0);
  start.available = true;
  start.version = vips_version_string();
  start.default_threads = vips_concurrency_get();
  return start;
}

void set_vips_threads(int threads) { vips_concurrency_set(threads); }

VipsThumbnail vips_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& out, int box,
                                  int quality) {
  VipsImage* image = nullptr;
  // The box bounds both sides and the aspect ratio is kept: 4000x3000 in a box of 320 gives
  // 320x240.
  if (vips_thumbnail(source.c_str(), &image, box, "height", box, nullptr) != 0) {
    return failed();
  }
  return save(image, out, quality);
}

VipsThumbnail vips_thumbnail_full_decode(const std::filesystem::path& source, const std::filesystem::path& out,
                                         int box, int quality) {
  // Sequential access streams the rows top to bottom, which suits a reduction that reads them once
  // in order.
  VipsImage* opened = vips_image_new_from_file(source.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (opened == nullptr) return failed();
  VipsImage* image = nullptr;
  const int made = vips_thumbnail_image(opened, &image, box, "height", box, nullptr);
  // The thumbnail keeps its own reference to its source, so this one can go before the result is
  // checked, which covers the failure path too.
  g_object_unref(opened);
  if (made != 0) return failed();
  return save(image, out, quality);
}

}  // namespace qv::bench

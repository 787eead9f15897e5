// The proxy peer of bench_encoders: libvips' thumbnailer called in this
// process (no process start-up in the figure), making the same JPEG the
// embedding proxy is: fit within a box, saved at the same quality.
//
// Built from vips_peer.cpp when CMake found libvips (Debian's libvips-dev,
// which scripts/setup installs), otherwise from vips_peer_absent.cpp, whose
// start_vips_peer says why the peer is missing.
//
// Thread safety: call from one thread; start_vips_peer first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::bench {

struct VipsPeerStart {
  bool available = false;
  std::string reason;   // why not, when !available
  std::string version;  // libvips' version when available
  int default_threads = 0;  // libvips' worker threads per pipeline at start
};

// Starts libvips once, with its operation cache off so that every call
// really decodes and encodes the file again.
VipsPeerStart start_vips_peer(const char* program_name);

// libvips' worker threads per pipeline (its default: one per processor
// unless VIPS_CONCURRENCY says otherwise). Requires: threads >= 1.
void set_vips_threads(int threads);

struct VipsThumbnail {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// vips_thumbnail of `source` fitted within box x box (enlarging too, as the
// proxy does), saved to `out` as a JPEG of `quality`. libvips shrinks a JPEG
// in its DCT while loading when the box allows, so it decodes less than the
// full picture.
VipsThumbnail vips_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& out,
                                  int box, int quality);

// The same from a full-size load (vips_thumbnail_image on the opened file):
// every source pixel decoded, as the proxy's exact reduction needs.
VipsThumbnail vips_thumbnail_full_decode(const std::filesystem::path& source, const std::filesystem::path& out,
                                         int box, int quality);

}  // namespace qv::bench

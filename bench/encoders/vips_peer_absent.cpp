// The proxy peer when CMake found no libvips (vips_peer.h): the benchmark
// still runs, reporting the peer as missing.
#include "vips_peer.h"

namespace qv::bench {

VipsPeerStart start_vips_peer(const char*) {
  VipsPeerStart start;
  start.reason =
      "libvips was not found when the build was configured (Debian: libvips-dev, which scripts/setup installs; "
      "configure again after installing it)";
  return start;
}

void set_vips_threads(int) {}

namespace {

VipsThumbnail not_built_in() {
  VipsThumbnail result;
  result.error = "libvips is not built in";
  return result;
}

}  // namespace

VipsThumbnail vips_thumbnail_file(const std::filesystem::path&, const std::filesystem::path&, int, int) {
  return not_built_in();
}

VipsThumbnail vips_thumbnail_full_decode(const std::filesystem::path&, const std::filesystem::path&, int, int) {
  return not_built_in();
}

}  // namespace qv::bench

// The non-exiting, silent libjpeg error manager (jpeg_error.h).
#include "media/jpeg_error.h"

#include <jerror.h>

#include <cstdio>

namespace qv::media {
namespace {

JpegErrorManager& manager_of(j_common_ptr info) {
  return *reinterpret_cast<JpegErrorManager*>(info->err);
}

// libjpeg does not expect this handler to return, so the text is formatted first and control then
// lands in the setjmp of the reader or writer method that made the call.
[[noreturn]] void on_error(j_common_ptr info) {
  JpegErrorManager& manager = manager_of(info);
  (*info->err->format_message)(info, manager.message);
  std::longjmp(manager.jump, 1);
}

void on_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  JpegErrorManager& manager = manager_of(info);
  if (manager.source_exhausted && info->err->msg_code == JWRN_HIT_MARKER) {
    std::snprintf(manager.message, sizeof manager.message, "Premature end of JPEG file");
    std::longjmp(manager.jump, 1);
  }
  // Any other warning, sent with level -1, is only counted, and decoding carries on with what
  // libjpeg recovers.
  info->err->num_warnings++;
}

void discard_message(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* install_jpeg_error_manager(JpegErrorManager& manager) {
  // Sets the default handlers, including the format_message that on_error calls, so the overrides
  // must come after it.
  jpeg_std_error(&manager.base);
  manager.base.error_exit = on_error;
  manager.base.emit_message = on_message;
  manager.base.output_message = discard_message;
  return &manager.base;
}

}  // namespace qv::media

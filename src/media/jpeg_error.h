// A libjpeg error manager that never calls exit() or prints: errors jump back
// to the call that started the libjpeg work (setjmp), with libjpeg's message
// kept. Shared by jpeg_decoder.cpp and jpeg_encoder.cpp.
//
// Use: every function that calls into libjpeg does
//   if (setjmp(manager.jump)) return false;   // manager.message says why
// before its first libjpeg call, holds no object with a destructor across
// that point, and returns on the jump.
#pragma once

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

namespace qv::media {

struct JpegErrorManager {
  jpeg_error_mgr base;  // first member: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  // Set by the decoder's source when the data ran out and a fake end marker
  // was supplied. libjpeg then only warns (JWRN_HIT_MARKER) if it still
  // needed entropy-coded bits and pads the rest of the picture with grey;
  // with both, the file was cut short, which is reported as an error
  // instead of passing for a whole picture. A file that merely lacks its
  // end marker runs out without that warning and decodes.
  bool source_exhausted = false;
};

// Fills `manager` and returns the pointer to store in `err` of a libjpeg
// compress or decompress struct.
jpeg_error_mgr* install_jpeg_error_manager(JpegErrorManager& manager);

}  // namespace qv::media

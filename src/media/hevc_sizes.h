// The picture sizes a HEIC file's HEVC streams will decode to, read from the
// sequence parameter sets in its item properties (the hvcC boxes) without
// decoding anything.
//
// The size a HEIF file declares for an image (its ispe box) and the size its
// HEVC stream actually has are separate fields: a file whose header promises
// a small picture can carry a stream of 16384 x 12288, which libheif hands to
// the HEVC decoder as it is. decode_heif checks these sizes against its cap
// before it decodes.
//
// Thread safety: a pure function.
#pragma once

#include <vector>

#include "media/decoders.h"
#include "media/image.h"

namespace qv::media {

// The picture size (luma samples, inside the conformance window) of every
// HEVC sequence parameter set found in the hvcC boxes of the file's meta
// box, in file order. Boxes or parameter sets that cannot
// be read are skipped (libheif reports those itself).
std::vector<ImageSize> hevc_picture_sizes(Bytes heif_file);

}  // namespace qv::media

// The picture sizes a HEIF file declares and the sizes its HEVC streams will
// decode to, read from the container and the sequence parameter sets without
// decoding anything.
//
// The size a HEIF file declares for an image (its ispe box), the output size
// of a grid, and the size its HEVC stream actually has are separate fields:
// a file whose header promises a small picture can carry a stream of
// 16384 x 12288 (in its hvcC property, in the coded data itself, or behind a
// conformance window that shows 64 x 64 of it), which libheif hands to the
// HEVC decoder as it is. decode_heif takes the largest of them all as the
// bound for its cap and its decode budget before it decodes.
//
// Thread safety: a pure function.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/decoders.h"
#include "media/image.h"

namespace qv::media {

// Every picture size a HEIF file states, read without decoding anything.
struct HeifSizes {
  // What the container declares: every image item's ispe property and the
  // output size of every grid (a picture in tiles) and overlay item.
  std::vector<ImageSize> declared;
  // The coded picture size (luma samples, before the conformance window
  // crops the shown part) of every HEVC sequence parameter set, in the hvcC
  // properties and in the coded data of every HEVC item, in file order.
  std::vector<ImageSize> coded;
  // The items' data adds up to more than twice the file: items share or
  // overlap their bytes, as no encoder writes them.
  bool overlapping_items = false;
  // A coded, grid or overlay item whose data lies (in part) outside the file
  // or its idat box, is stored in a way this reader does not follow, or
  // whose place the item locations do not say in full: its size is unknown
  // here, while libheif may still read the bytes past the end and decode
  // whatever size they say.
  bool unreadable_items = false;
};

// The side libheif's own size limit is set to
// (heif_context_set_maximum_image_size_limit): one more than the longest
// side among the sizes read, since libheif refuses an item header longer
// than its limit and a grid or overlay output as long as it. Every size
// read is held to the pixel cap before a decode, so libheif then builds no
// picture larger on either side than one the cap has passed; a size this
// reader did not see cannot slip through.
int heif_side_limit(const HeifSizes& sizes);

// Boxes and parameter sets that cannot be read are skipped (libheif reports
// those itself); an image item that cannot be read is reported in
// `unreadable_items`.
HeifSizes heif_picture_sizes(Bytes heif_file);

// Where libheif's reader stands in the source it reads, and libheif's error
// when the file's structure could not be read (its text kept here, as
// libheif's goes with the context). Must outlive the context.
struct HeifReadState {
  const ImageSource* source = nullptr;
  std::uint64_t position = 0;
  heif_error error{heif_error_Ok, heif_suberror_Unspecified, nullptr};  // message points into `message`
  std::string message;
};

struct HeifContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};

// A libheif context that reads `source` through `state`, its own size limit
// set to heif_side_limit(stated) before it reads anything
// (heif_decoder.cpp): what decode_heif decodes from.
Result<std::unique_ptr<heif_context, HeifContextFree>> open_heif_context(const ImageSource& source,
                                                                         const HeifSizes& stated,
                                                                         HeifReadState& state);

}  // namespace qv::media

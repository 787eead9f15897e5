// What a decode that keeps the whole picture costs (decoders.h).
#include "media/decoders.h"

namespace qv::media {

std::uint64_t decode_cost(std::uint64_t input_bytes, ImageSize output, ChannelLayout layout, SampleType sample,
                          std::uint64_t working_bytes) {
  return input_bytes + working_bytes + decoded_bytes(output, layout, sample);
}

}  // namespace qv::media

// What a decode costs and its admission into the decode budget (decoders.h).
#include "media/decoders.h"

#include <string>
#include <utility>

namespace qv::media {

std::uint64_t decode_cost(std::uint64_t input_bytes, ImageSize output, ChannelLayout layout, SampleType sample,
                          std::uint64_t working_bytes) {
  return input_bytes + working_bytes + decoded_bytes(output, layout, sample);
}

Result<DecodeHold> admit_decode(const DecodeOptions& options, Bytes input, ImageSize output, ChannelLayout layout,
                                SampleType sample, std::uint64_t working_bytes) {
  QV_TRY_STATUS(check_image_size(output, options.max_pixels));
  if (const std::uint64_t held = decode_cost(0, output, layout, sample, working_bytes);
      held > options.max_decode_bytes) {
    return fail("image too large: " + std::to_string(output.width) + "x" + std::to_string(output.height) +
                " takes " + std::to_string(held) + " bytes to decode, above the limit of " +
                std::to_string(options.max_decode_bytes) + " bytes");
  }
  if (options.budget == nullptr) return DecodeHold{};
  return options.budget->reserve(decode_cost(input.size(), output, layout, sample, working_bytes));
}

}  // namespace qv::media

// What a decode costs and its admission into the decode budget (decoders.h).
#include "media/decoders.h"

#include <optional>
#include <utility>

namespace qv::media {

std::uint64_t decode_cost(std::uint64_t input_bytes, ImageSize output, ChannelLayout layout, SampleType sample,
                          std::uint64_t working_bytes) {
  const std::uint64_t pixels = output.pixel_count();
  std::uint64_t cost = input_bytes + working_bytes + pixels * channel_count(layout) * sample_bytes(sample);
  if (layout != ChannelLayout::kRgb || sample != SampleType::kU8) cost += pixels * 3;
  return cost;
}

Result<DecodeHold> admit_decode(const DecodeOptions& options, Bytes input, ImageSize output, ChannelLayout layout,
                                SampleType sample, std::uint64_t working_bytes) {
  QV_TRY_STATUS(check_image_size(output, options.max_pixels));
  if (options.budget == nullptr) return DecodeHold{};
  const std::uint64_t cost = decode_cost(input.size(), output, layout, sample, working_bytes);
  if (DecodeAdmission* admission = options.admission; admission != nullptr) {
    if (!admission->reserved.empty()) {
      DecodeHold reserved = std::exchange(admission->reserved, DecodeHold{});
      if (reserved.bytes() >= cost) return reserved;
    } else if (admission->defer) {
      if (std::optional<DecodeHold> hold = options.budget->try_reserve(cost)) return std::move(*hold);
      admission->deferred_cost = cost;
      return fail("decode deferred until the decode budget has room");
    }
  }
  return options.budget->reserve(cost);
}

}  // namespace qv::media

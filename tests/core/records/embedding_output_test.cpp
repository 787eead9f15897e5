// The JSON form of EmbeddingOutput as the worker protocol carries it:
// components in shortest round-trip f32 form, the dimension as a 64-bit count.
#include "core/records/embedding_output.h"

#include <gtest/gtest.h>

#include "core/records/json_text.h"

namespace qv {
namespace {

TEST(EmbeddingOutputJson, WritesTheFourKeysInOrder) {
  struct Case {
    EmbeddingOutput output;
    const char* written;
  };
  const Case cases[] = {
      {{{0.6f, -0.8f, 1e-7f, 0.0f}, 4, "siglip2_base", "cpu"},
       R"({"vector":[0.6,-0.8,1e-7,0.0],"embeddingDim":4,"modelProfileId":"siglip2_base","runtimeProviderId":"cpu"})"},
      // The dimension is a 64-bit count here, unlike a profile's 32-bit one.
      {{{}, 4294967296ULL, "p", "cpu"},
       R"({"vector":[],"embeddingDim":4294967296,"modelProfileId":"p","runtimeProviderId":"cpu"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.output), c.written);
}

}  // namespace
}  // namespace qv

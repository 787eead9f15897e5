// normalize_embedding: the checks in their order and the f32 sum of squares
// (it must overflow where an f32 sum does, so no fused or widened arithmetic).
#include "embedding/normalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::embedding {
namespace {

RunnerIdentity runner(std::optional<std::uint32_t> dim) { return RunnerIdentity{dim, "tiny_profile", "cpu"}; }

TEST(NormalizeEmbeddingTest, RefusesBadVectorsWithTheFirstFailingCheck) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<std::uint32_t> dim;
    std::vector<float> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {768, {}, "embedding dimension mismatch: expected 768, got 0"},
      {std::nullopt, {}, "embedding vector is empty"},
      {2, {1, 2, 3}, "embedding dimension mismatch: expected 2, got 3"},
      {2, {nan, 1}, "embedding vector contains non-finite values"},
      {std::nullopt, {1, -inf}, "embedding vector contains non-finite values"},
      {std::nullopt, {0, 0}, "embedding vector has invalid norm"},
      {std::nullopt, {1e20F, 1}, "embedding vector has invalid norm"},
      // Each square fits in f32 (2.25e38 < 3.4e38) but their f32 sum does
      // not; a wider accumulator would accept this vector.
      {std::nullopt, {1.5e19F, 1.5e19F}, "embedding vector has invalid norm"},
      // Squares that underflow to 0 in f32 leave a zero sum.
      {std::nullopt, {1e-30F, -1e-30F}, "embedding vector has invalid norm"},
  };
  for (const Case& c : cases) {
    auto out = normalize_embedding(runner(c.dim), c.values);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(NormalizeEmbeddingTest, DividesByTheNormAndStampsTheRunner) {
  auto out = normalize_embedding(runner(std::nullopt), {3, 4});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->vector, (std::vector<float>{0.6F, 0.8F}));
  EXPECT_EQ(out->embedding_dim, 2u);
  EXPECT_EQ(out->model_profile_id, "tiny_profile");
  EXPECT_EQ(out->runtime_provider_id, "cpu");

  auto with_dim = normalize_embedding(runner(3), {0, -2, 0});
  ASSERT_TRUE(with_dim.ok()) << with_dim.error();
  EXPECT_EQ(with_dim->vector, (std::vector<float>{0, -1, 0}));
  EXPECT_EQ(with_dim->embedding_dim, 3u);
}

TEST(NormalizeEmbeddingTest, SumsSquaresInIndexOrderInOneF32Accumulator) {
  // 1 + 2^-24 + 2^-24 ... in f32 stays 1 when summed from the front (each
  // addend is half an ulp and rounds away); summed in double or from the back
  // it would grow. 2^-12 squared is 2^-24.
  std::vector<float> values(1 + 4096, std::ldexp(1.0F, -12));
  values[0] = 1.0F;
  auto out = normalize_embedding(runner(std::nullopt), values);
  ASSERT_TRUE(out.ok()) << out.error();
  // The norm was exactly 1, so every value passes through unchanged.
  EXPECT_EQ(out->vector[0], 1.0F);
  EXPECT_EQ(out->vector[1], std::ldexp(1.0F, -12));
}

}  // namespace
}  // namespace qv::embedding

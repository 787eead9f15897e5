// Ordered-sum kernels with records as SIMD lanes (see vector_kernels.h).
#include "vectors/vector_kernels.h"

#include <cstring>

namespace qv::vectors {
namespace {

// GCC vector extension: eight f32 lanes. The "avx2" clone uses one 256-bit
// register per value, the default clone two 128-bit ones; both perform the
// same IEEE operations per lane. Memory is reached through an unaligned,
// aliasing view, so no helper passes vectors by value across an ABI boundary.
typedef float Lanes __attribute__((vector_size(32)));
typedef float LanesInMemory __attribute__((vector_size(32), aligned(4), may_alias));
static_assert(sizeof(Lanes) == kVectorTileLanes * sizeof(float));

#define QV_LOAD_LANES(p) (*reinterpret_cast<const LanesInMemory*>(p))
#define QV_STORE_LANES(p, v) (*reinterpret_cast<LanesInMemory*>(p) = (v))
#define QV_BROADCAST(x) (Lanes{(x), (x), (x), (x), (x), (x), (x), (x)})

}  // namespace

// Four tiles at a time gives four independent add chains, so the adds'
// latency overlaps while each lane still sums strictly in component order.
__attribute__((target_clones("avx2", "default"))) void dot_tile_range(const float* query, std::size_t dim,
                                                                         const float* tiles, std::size_t tile_count,
                                                                         float* dots) {
  const std::size_t stride = dim * kVectorTileLanes;
  std::size_t t = 0;
  for (; t + 4 <= tile_count; t += 4) {
    const float* a = tiles + t * stride;
    const float* b = a + stride;
    const float* c = b + stride;
    const float* d = c + stride;
    Lanes sa{}, sb{}, sc{}, sd{};
    for (std::size_t j = 0; j < dim; ++j) {
      const Lanes q = QV_BROADCAST(query[j]);
      const std::size_t o = j * kVectorTileLanes;
      const Lanes pa = q * QV_LOAD_LANES(a + o);
      const Lanes pb = q * QV_LOAD_LANES(b + o);
      const Lanes pc = q * QV_LOAD_LANES(c + o);
      const Lanes pd = q * QV_LOAD_LANES(d + o);
      sa = sa + pa;
      sb = sb + pb;
      sc = sc + pc;
      sd = sd + pd;
    }
    QV_STORE_LANES(dots + (t + 0) * kVectorTileLanes, sa);
    QV_STORE_LANES(dots + (t + 1) * kVectorTileLanes, sb);
    QV_STORE_LANES(dots + (t + 2) * kVectorTileLanes, sc);
    QV_STORE_LANES(dots + (t + 3) * kVectorTileLanes, sd);
  }
  for (; t < tile_count; ++t) {
    const float* a = tiles + t * stride;
    Lanes sa{};
    for (std::size_t j = 0; j < dim; ++j) {
      const Lanes pa = QV_BROADCAST(query[j]) * QV_LOAD_LANES(a + j * kVectorTileLanes);
      sa = sa + pa;
    }
    QV_STORE_LANES(dots + t * kVectorTileLanes, sa);
  }
}

__attribute__((target_clones("avx2", "default"))) void cosine_scores_of_tiles(const float* dots,
                                                                                 const float* norm_roots,
                                                                                 float query_norm_root,
                                                                                 std::size_t tile_count,
                                                                                 float* scores) {
  const Lanes q = QV_BROADCAST(query_norm_root);
  for (std::size_t t = 0; t < tile_count; ++t) {
    const std::size_t o = t * kVectorTileLanes;
    const Lanes denominator = QV_LOAD_LANES(norm_roots + o) * q;
    QV_STORE_LANES(scores + o, QV_LOAD_LANES(dots + o) / denominator);
  }
}

__attribute__((target_clones("avx2", "default"))) void squared_norms_of_tile(const float* tile, std::size_t dim,
                                                                                float* out) {
  Lanes s{};
  for (std::size_t j = 0; j < dim; ++j) {
    const Lanes x = QV_LOAD_LANES(tile + j * kVectorTileLanes);
    const Lanes p = x * x;
    s = s + p;
  }
  QV_STORE_LANES(out, s);
}

float ordered_dot(std::span<const float> a, const StridedFloats& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float p = a[i] * b[i];
    sum = sum + p;
  }
  return sum;
}

float ordered_squared_norm(const StridedFloats& a) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float p = a[i] * a[i];
    sum = sum + p;
  }
  return sum;
}

float ordered_squared_norm(std::span<const float> a) {
  return ordered_squared_norm(StridedFloats{a.data(), a.size(), 1});
}

}  // namespace qv::vectors

// The numeric kernels of vector scoring. Used by vector_block (squared norms
// at load time) and vector_search (dot products per query).
//
// Every sum here is the plain ordered f32 sum of the cosine definition: for
// each record, products (or squares) are rounded to f32 and added one by one
// in component order, never fused or reassociated. Vectorising therefore puts
// one RECORD in each SIMD lane (the tiled layout of vector_block.h) rather
// than splitting one record's components over lanes, so every lane performs
// exactly the scalar sequence and scores stay bit-identical to cosine_score.
// These files are compiled with -ffp-contract=off for the same reason.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <cstddef>

#include "vectors/vector_record.h"

namespace qv::vectors {

// Records per tile (SIMD lanes).
inline constexpr std::size_t kVectorTileLanes = 8;

// A tile holds kVectorTileLanes records of `dim` components each, component
// major: component j of lane l at tile[j * kVectorTileLanes + l].
//
// dots[t * kVectorTileLanes + l] = ordered sum over j of query[j] * tile_t[j, l]
// for the `tile_count` consecutive tiles starting at `tiles`.
void dot_tile_range(const float* query, std::size_t dim, const float* tiles, std::size_t tile_count, float* dots);

// scores[i] = dots[i] / (norm_roots[i] * query_norm_root) for i < tile_count
// * kVectorTileLanes: the two rounded f32 operations cosine_score performs
// after its square roots, eight lanes at a time. Zero roots give infinite or
// NaN scores, which the caller drops as cosine_score does.
void cosine_scores_of_tiles(const float* dots, const float* norm_roots, float query_norm_root, std::size_t tile_count,
                            float* scores);

// out[l] = ordered sum over j of tile[j, l] * tile[j, l].
void squared_norms_of_tile(const float* tile, std::size_t dim, float* out);

// The scalar forms, the definition the kernels above must match.
float ordered_dot(std::span<const float> a, const StridedFloats& b);
float ordered_squared_norm(const StridedFloats& a);
float ordered_squared_norm(std::span<const float> a);

}  // namespace qv::vectors

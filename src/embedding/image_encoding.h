// The image side of the ONNX runner: a list of image files becomes one batch
// tensor [n, 3, height, width] and one inference run; when that run fails as a
// whole, every image is encoded again by itself, so one bad image cannot
// spoil the others. Used by OnnxEmbeddingRunner.
//
//   per path:  preprocess ── error ──────────────────────────────> its slot
//                  │ ok
//   batch:     tensor, lock, run, split rows, normalise ── ok ──> slots
//                  │ any failure (text discarded)
//   retry:     per good path: preprocess again, [1,3,H,W], lock, run, normalise
//   collect:   a slot still empty -> "image encoder returned no output for item {i}"
//
// Thread rule: the image session's mutex is held from the run until its output
// is normalised, once per batch run and once per retry; preprocessing runs
// without it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/embedding_output.h"
#include "core/result.h"

namespace qv::embedding {

struct OnnxRunnerParts;

using ImageSlot = std::optional<Result<EmbeddingOutput>>;

// encode_image_batch: one entry per path, in order; never fails as a whole.
std::vector<Result<EmbeddingOutput>> encode_image_batch(const OnnxRunnerParts& runner,
                                                        const std::vector<std::string>& paths);

// encode_single_image: encode_image_batch of one path; "image encoder returned
// no output" when that answer is empty.
Result<EmbeddingOutput> encode_single_image(const OnnxRunnerParts& runner, const std::string& path);

// Turns the slots into the answer: empty slots become
// "image encoder returned no output for item {zero-based position}".
std::vector<Result<EmbeddingOutput>> collect_image_batch_results(std::vector<ImageSlot> slots);

}  // namespace qv::embedding

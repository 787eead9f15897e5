// load_embedding_runner: builds the runner of one model profile from its
// model directory (manifest, preprocessing settings, encoders, tokenizer).
// Loading never fails as an operation: whatever goes wrong is reported in the
// returned status (not available, with its status word and reason) together
// with an UnavailableEmbeddingRunner that repeats the reason on every call.
// Callers: the runner cache (runner_cache.h) and the embedding worker process.
//
//   | condition                                  | status                | reason                                  |
//   |--------------------------------------------|-----------------------|-----------------------------------------|
//   | probe not available                        | as probed             | as probed                               |
//   | a required file missing now                | "model_files_missing" | "Model files are not installed for this profile." |
//   | model_manifest.json unreadable / invalid   | "runtime_load_failed" | "failed to read model manifest: {}" / "failed to parse model manifest: {}" |
//   | preprocessor_config.json unreadable / bad  | "runtime_load_failed" | "failed to read preprocessor config: {}" / "failed to parse preprocessor config: {}" |
//   | ONNX session not created                   | "runtime_load_failed" | "failed to create ONNX Runtime session builder: {}" / "failed to load ONNX model {}: {}" |
//   | tokenizer.json not loadable                | "runtime_load_failed" | "failed to load tokenizer: {}"          |
//
// Thread rule: takes no lock of its own; several loads may run at once on any
// threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/records/model_profile.h"
#include "core/records/model_runtime_status.h"
#include "embedding/embedding_runner.h"
#include "media/decode_budget.h"

namespace qv::embedding {

// The status, available exactly when the runner is an OnnxEmbeddingRunner,
// and the runner (never null).
using LoadedRunner = std::pair<ModelRuntimeStatus, std::unique_ptr<EmbeddingRunner>>;

// `models_dir` is the catalogue's models folder (modelsDir). The profile is
// the one whose id equals `profile_id`, else the first of `profiles`. The
// runner's image decodes reserve their memory in `decode_budget` (none: not
// bounded).
LoadedRunner load_embedding_runner(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                   const std::string& runtime_provider_id, const std::string& models_dir,
                                   std::shared_ptr<media::DecodeBudget> decode_budget = nullptr);

}  // namespace qv::embedding

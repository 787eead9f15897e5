// One worker thread of an embedding run (embedding_run.h). It takes jobs from
// the run's queue one at a time, marks each running in the catalogue (on a
// connection of its own, kept from one job to the next and opened afresh
// after a failed start), has a reduced proxy made for a large image, has the
// image encoded by an embedding worker process of its own (started on first
// need, kept across jobs, started afresh after a time-out or a broken
// process) and sends the outcome to the run thread. While searches run it
// starts a job only with one of the two encoding slots of SearchActivity.
//
// A worker ends when the stop flag is set (checked before each job), when the
// queue is empty or refuses to hand out jobs, or when the run no longer
// listens; it then gives back a slot it holds, sends WorkerDone (ignoring a
// closed channel) and ends its worker process.
//
// Failure texts of a job, exactly: "Embedding proxy failed: {}" (with the
// proxy's text), "Embedding timed out after {} seconds." (the time limit in
// whole seconds); the others come unchanged from the catalogue and the worker
// client (for example "embedding worker disconnected").
//
// Thread rule: run_embedding_worker runs on its own thread; its inputs are
// copies apart from the shared pointers. It never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/records/model_profile.h"
#include "worker/worker_client.h"
#include "worker/worker_protocol.h"
#include "indexing/embedding_work.h"
#include "indexing/search_activity.h"
#include "media/decode_budget.h"

namespace qv::indexing {

// The only modality the run embeds.
inline constexpr const char* kImageModality = "image";

inline constexpr std::chrono::milliseconds kEmbeddingEncodeTimeLimit{std::chrono::seconds(30)};

struct EmbeddingWorkerInputs {
  std::size_t worker_index = 0;
  std::shared_ptr<EmbeddingRunShared> shared;
  std::shared_ptr<SearchActivity> search_activity;
  std::filesystem::path catalogue_path;
  ModelProfile profile;  // id, provider_type, model_name and model_version are used
  std::string runtime_provider_id;
  worker::EmbeddingWorkerConfig worker_config;
  worker::EmbeddingWorkerOptions worker_options;
  std::filesystem::path proxies_dir;
  std::chrono::milliseconds encode_time_limit = kEmbeddingEncodeTimeLimit;
  std::shared_ptr<media::DecodeBudget> decode_budget;  // proxies' decodes reserve here; none: not bounded
};

// "Embedding timed out after {} seconds." for `limit` in whole seconds.
std::string embedding_timeout_message(std::chrono::milliseconds limit);

// The worker's loop; returns when the worker has ended.
void run_embedding_worker(const EmbeddingWorkerInputs& inputs) noexcept;

}  // namespace qv::indexing

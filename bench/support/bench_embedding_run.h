// The embedding run as the benchmarks start it: the default profile on the
// processor over one catalogue, in the order a new library gets, with the
// benchmark's own worker program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "catalogue/startup.h"
#include "core/model_catalogue.h"
#include "indexing/embedding_run.h"
#include "state/event_sink.h"
#include "vectors/vector_store.h"

namespace qv::bench {

struct BenchEmbeddingRun {
  std::shared_ptr<indexing::EmbeddingControl> control = std::make_shared<indexing::EmbeddingControl>();
  indexing::EmbeddingRunParams params;
  indexing::EmbeddingRunServices services;
};

// A run begun on its own control; the caller runs it with
// run_embedding_pass(run.params, run.services) and finishes it on the control.
inline BenchEmbeddingRun bench_embedding_run(const DatabaseStatus& status, std::shared_ptr<state::EventSink> events,
                                             const std::string& worker_executable) {
  BenchEmbeddingRun run;
  run.params.catalogue_path = status.sqlite_path;
  run.params.profiles = builtin_model_profiles();
  run.params.selected_profile_id = "siglip2_base";
  run.params.runtime_provider_id = "cpu";
  run.params.models_dir = status.models_dir;
  run.params.priority_strategy = "Recent projects first";
  run.params.control = run.control;
  run.params.run_id = **run.control->begin_run();
  run.services.events = std::move(events);
  run.services.vector_store = std::make_shared<vectors::VectorStore>(status.vector_store_dir);
  run.services.search_activity = std::make_shared<indexing::SearchActivity>();
  run.services.worker_options.executable = worker_executable;
  return run;
}

}  // namespace qv::bench

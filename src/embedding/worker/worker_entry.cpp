// The worker loop as the process runs it: standard streams and the embedding
// engine's runner loading.
#include <unistd.h>

#include "embedding/runner_loading.h"
#include "embedding/worker/worker_process.h"

namespace qv::worker {

int run_embedding_worker_process() {
  return run_embedding_worker_loop(STDIN_FILENO, STDOUT_FILENO, [](const EmbeddingWorkerConfig& config) {
    return embedding::load_embedding_runner(config.model_profiles, config.selected_profile_id, config.runtime_provider_id,
                                 config.models_dir);
  });
}

}  // namespace qv::worker

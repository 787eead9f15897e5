// The worker loop as the process runs it: standard streams and the embedding
// engine's runner loading.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "embedding/onnx_session.h"
#include "embedding/runner_loading.h"
#include "worker/worker_process.h"

namespace qv::worker {
namespace {

// glibc's own ceiling for the size it serves from the heap rather than with
// mmap, and the free space it then keeps at the heap's top.
constexpr int kHeapServedBytes = 32 * 1024 * 1024;
constexpr int kHeapKeptBytes = 2 * kHeapServedBytes;

}  // namespace

int run_embedding_worker_process() {
  // A worker decodes one picture after another into pixel buffers of a few
  // megabytes. Left alone, glibc maps the first such buffer with mmap and
  // unmaps it on release, raising its limits only then, so the second picture
  // faults its whole buffer in afresh too. Starting at the limits glibc would
  // climb to lets every picture up to 32 MiB reuse the heap from the first.
  (void)mallopt(M_MMAP_THRESHOLD, kHeapServedBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kHeapKeptBytes);
  if (auto threads = parse_worker_threads(std::getenv(std::string(kWorkerThreadsVariable).c_str()))) {
    embedding::limit_session_threads(*threads);
  }
  return run_embedding_worker_loop(STDIN_FILENO, STDOUT_FILENO, [](const EmbeddingWorkerConfig& config) {
    return embedding::load_embedding_runner(config.model_profiles, config.selected_profile_id, config.runtime_provider_id,
                                 config.models_dir);
  });
}

}  // namespace qv::worker

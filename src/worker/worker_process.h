// The embedding worker process: the loop the program runs when started with
// "--embedding-worker". It reads requests from standard input and answers on
// standard output in the worker protocol (worker_protocol.h), holding at most
// one loaded EmbeddingRunner. The worker client (worker_client.h) is its only
// peer.
//
//   | request      | answer                                                      |
//   |--------------|-------------------------------------------------------------|
//   | Init         | Ready{ok:true} when the runner loaded (it replaces the one   |
//   |              | held), else Ready{ok:false, reason} (the one held stays)     |
//   | EncodeImage  | EncodedImage with the runner's result, or Err "embedding     |
//   |              | worker has not been initialized" without a runner            |
//   | Shutdown     | none; the loop ends with status 0                            |
//   | invalid line | Error "invalid worker request: {}"; the loop goes on         |
//   | end of input | none; status 0                                               |
//   | read failure | Error "failed to read worker request: {}"; status 1 (a line  |
//   | / bad UTF-8  | that is not valid UTF-8 counts as one)                       |
//
// A failure to write an answer is ignored: a worker whose client has gone
// runs on until its input ends.
//
// Thread rule: the loop runs on the calling thread and handles one request at
// a time, in order of arrival.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <optional>

#include "core/records/model_runtime_status.h"
#include "embedding/embedding_runner.h"
#include "embedding/runner_loading.h"
#include "worker/worker_protocol.h"

namespace qv::worker {

// The one command-line argument that makes the program an embedding worker:
// the client starts workers with it and the process entry looks for it.
inline constexpr std::string_view kEmbeddingWorkerSwitch = "--embedding-worker";

// The environment setting that gives a worker its share of the processor:
// how many threads its sessions run their operators on.
inline constexpr std::string_view kWorkerThreadsVariable = "QV_WORKER_THREADS";

// The share read from that setting's value: a whole number from 1 to 1024,
// else nullopt (the runtime's default threading).
std::optional<unsigned> parse_worker_threads(const char* value);

// What Init does with its config: load a runner and say whether it is usable
// (status.available) and why not (status.reason).
using EmbeddingRunnerLoader = std::function<embedding::LoadedRunner(const EmbeddingWorkerConfig&)>;

// The loop over any pair of descriptors with any loader; returns 0 or 1 as
// the table says. Does not close the descriptors.
int run_embedding_worker_loop(int input_fd, int output_fd, const EmbeddingRunnerLoader& load);

// The loop over standard input and output with load_embedding_runner; the
// process entry returns its status. (In worker_entry.cpp, so that tests of the
// loop do not need the whole runner loading.)
int run_embedding_worker_process();

}  // namespace qv::worker

// The worker client: the application's handle of one embedding worker process
// (worker_process.h). The embedding run's worker threads each own one: start
// it, encode images through it with a time-out, end it and start a new one
// after a time-out or a broken connection.
//
// State of a client:
//
//   start_embedding_worker
//        |  spawn "<exe> --embedding-worker" (environment set as
//        |  embedding_worker_environment says), reader thread, write Init
//        v
//   [starting] --first message Ready{ok:true} within init_timeout--> [ready]
//        |  anything else, or nothing in time: process killed and reaped,
//        |  client ended, start returns the text
//        v
//   (no client)
//
//   [ready] --encode_image_via_worker--> answer for this id     --> [ready]
//                                        Error / Err output (Failed) --> [ready]
//                                        nothing in time (TimedOut, process
//                                          killed and reaped)   --> [to be ended]
//                                        write failed / output ended
//                                          (Broken)             --> [to be ended]
//   any state --destructor (shutdown_embedding_worker)--> ended
//
// Invariants:
//   1. The worker process is reaped before the client is gone, and ending a
//      client never waits without limit: after Shutdown the worker gets
//      EmbeddingWorkerOptions::shutdown_timeout to leave, then it is killed.
//   2. Request ids start at 1, grow by one per EncodeImage and stay at the
//      largest u64 instead of wrapping. Answers to other ids are dropped.
//   3. The reader thread alone reads the worker's output; the `responses`
//      channel is all the owner and the reader share. The reader is stopped
//      and joined when the client ends, even if some other process still holds
//      the worker's output open.
//
// Thread rule: a client belongs to the one thread that started it; it is never
// shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/records/embedding_output.h"
#include "core/result.h"
#include "core/sync.h"
#include "core/unique_fd.h"
#include "core/wait_clock.h"
#include "worker/worker_protocol.h"
#include "platform/process_spawn.h"

namespace qv::worker {

struct EmbeddingWorkerOptions {
  // The executable started with the one argument "--embedding-worker"; empty
  // means this program's own executable. Tests put scripted workers here.
  std::string executable;
  // How long the start waits for the answer to Init.
  std::chrono::milliseconds init_timeout{std::chrono::seconds(120)};
  // How long ending a client waits for the worker to leave after Shutdown
  // before it kills the process.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(5)};
  // The clock of the start's wait for Ready and of each encoding's time-out;
  // unset: the steady clock. Tests hand a clock they move by hand. (Ending a
  // client waits on real time: its bound is a wait for the process.)
  std::shared_ptr<WaitClock> clock;
  // Receives each note of the reader thread ("Ignoring non-protocol embedding
  // worker output: ..."); unset writes it as one line to standard error
  // (report_to_stderr). The embedding run hands the application's reporter.
  // Called on the reader thread.
  std::function<void(const std::string&)> note_sink;
  // The worker's share of the processor: the threads its sessions run their
  // operators on (passed as kWorkerThreadsVariable); unset: the runtime's
  // default threading.
  std::optional<unsigned> intra_op_threads;
  // Called on the starting thread with the worker's pid as soon as the
  // process exists, before Init is written: an owner that may have to kill a
  // worker still starting up (one that never answers Init) takes its handle
  // here. The pid stays unreaped until the start fails or the client ends.
  std::function<void(pid_t)> on_spawned;
};

enum class WorkerEncodeErrorKind {
  kFailed,    // the worker answered with an error; the client stays usable
  kTimedOut,  // no answer in time; the worker process has been ended
  kBroken,    // the request could not be written or the output ended
};

struct WorkerEncodeError {
  WorkerEncodeErrorKind kind;
  std::string message;  // empty for kTimedOut
};

using WorkerEncodeResult = std::variant<EmbeddingOutput, WorkerEncodeError>;

class EmbeddingWorkerClient {
 public:
  EmbeddingWorkerClient(const EmbeddingWorkerClient&) = delete;
  EmbeddingWorkerClient& operator=(const EmbeddingWorkerClient&) = delete;
  // Ends the client: shutdown_embedding_worker.
  ~EmbeddingWorkerClient();

  pid_t worker_pid() const { return child_.pid(); }
  std::uint64_t next_request_id() const { return next_request_id_; }
  // Test hook: lets tests reach the top of the id range.
  void TEST_set_next_request_id(std::uint64_t id) { next_request_id_ = id; }

 private:
  friend Result<std::unique_ptr<EmbeddingWorkerClient>> start_embedding_worker(const EmbeddingWorkerConfig&,
                                                                              const EmbeddingWorkerOptions&);
  friend WorkerEncodeResult encode_image_via_worker(EmbeddingWorkerClient&, const std::string&,
                                                    std::chrono::milliseconds);
  friend Status stop_worker_process(EmbeddingWorkerClient&);

  EmbeddingWorkerClient(platform::ChildProcess child, std::chrono::milliseconds shutdown_timeout,
                        std::shared_ptr<WaitClock> clock);

  WaitClock& clock() const { return clock_ ? *clock_ : steady_wait_clock(); }

  // Fixed after construction.
  std::chrono::milliseconds shutdown_timeout_;
  std::shared_ptr<WaitClock> clock_;  // null: the steady clock
  // Owned by the client's thread.
  platform::ChildProcess child_;  // holds the worker's stdin pipe
  std::shared_ptr<Channel<WorkerResponse>> responses_ = std::make_shared<Channel<WorkerResponse>>();
  UniqueFd reader_cancel_;  // closing it stops the reader thread
  std::thread reader_;
  std::uint64_t next_request_id_ = 1;
};

// Starts a worker, sends Init with `config` and waits for its Ready. Returns
// the ready client, or one of: "failed to resolve current executable: {}",
// "failed to start embedding worker: {}", "failed to spawn thread: {}",
// "failed to write to embedding worker: {}", "embedding worker initialization
// timed out", "embedding worker exited during initialization", the Ready's
// reason (or worker_init_default_reason()), an Error's message, or
// "unexpected embedding worker response during initialization: {}" with the
// debug text of an EncodedImage. A failed start has ended its worker.
Result<std::unique_ptr<EmbeddingWorkerClient>> start_embedding_worker(const EmbeddingWorkerConfig& config,
                                                                     const EmbeddingWorkerOptions& options = {});

// Encodes one image: the embedding, or Failed (the worker's text), TimedOut
// (the process has been killed and reaped) or Broken ("failed to write to
// embedding worker: {}", "embedding worker disconnected"). After TimedOut or
// Broken the owner ends the client and starts another for its next image.
WorkerEncodeResult encode_image_via_worker(EmbeddingWorkerClient& client, const std::string& image_path,
                                           std::chrono::milliseconds timeout);

// Kills (SIGKILL) a worker that still runs and reaps it. Returns the system's
// text of a refused kill; callers ignore it.
Status stop_worker_process(EmbeddingWorkerClient& client);

// Ends a client, if there is one: shutdown_embedding_worker runs in the
// client's destructor.
void drop_worker_client_option(std::unique_ptr<EmbeddingWorkerClient>& client);

// "embedding worker failed to initialize"
std::string worker_init_default_reason();

// What start_embedding_worker sets in the worker's environment, given this
// process's GLIBC_TUNABLES (nullopt when unset): the tunables with
// glibc.malloc.hugetlb=1 added, so the worker's heap is backed by transparent
// huge pages where the system offers them on request. A tunables text that
// already names glibc.malloc.hugetlb is left as it is (nothing is set).
std::vector<platform::EnvironmentSetting> embedding_worker_environment(std::optional<std::string_view> tunables);

// The reader thread's body: reads the worker's output line by line, trims
// each line of white space, skips blank ones, notes and skips lines that are
// not responses, and sends the rest on `responses` until the output ends or
// fails (invalid UTF-8 included), `cancel_fd` becomes readable or hung up, or
// the channel is closed by the owner. Closes the channel when it ends.
void read_worker_output(UniqueFd output, std::shared_ptr<Channel<WorkerResponse>> responses, int cancel_fd,
                        const std::function<void(const std::string&)>& note_sink);

}  // namespace qv::worker

// One embedding worker thread; see embedding_worker.h.
#include "indexing/embedding_worker.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "catalogue/busy_retry.h"
#include "catalogue/embedding_jobs.h"
#include "embedding/proxies.h"

namespace qv::indexing {
namespace {

// An encoding slot held while a search runs; given back when it goes.
class SlotHold {
 public:
  explicit SlotHold(SearchActivity& activity) : activity_(activity) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { give_back(); }

  // While any search runs, waits for a slot in kEncodeSlotRetry steps; goes on
  // without one as soon as no search runs.
  void wait_for_turn() {
    while (activity_.searches_in_flight() != 0) {
      if (activity_.try_take_encode_slot()) {
        held_ = true;
        return;
      }
      std::this_thread::sleep_for(SearchActivity::kEncodeSlotRetry);
    }
  }

  void give_back() {
    if (held_) activity_.give_back_encode_slot();
    held_ = false;
  }

 private:
  SearchActivity& activity_;
  bool held_ = false;
};

// The worker process of this thread, listed with the run while it lives so a
// stopping run can kill it.
class OwnedWorkerProcess {
 public:
  explicit OwnedWorkerProcess(const EmbeddingWorkerInputs& inputs) : inputs_(inputs) {}
  OwnedWorkerProcess(const OwnedWorkerProcess&) = delete;
  OwnedWorkerProcess& operator=(const OwnedWorkerProcess&) = delete;
  ~OwnedWorkerProcess() { drop(); }

  // The running client, started now when there is none. The process is
  // listed as soon as it exists, not once it is ready: a run that stops while
  // it starts (or while it never answers Init) must be able to kill it.
  Result<worker::EmbeddingWorkerClient*> get() {
    if (client_) return client_.get();
    LiveWorkerProcesses& live = inputs_.shared->processes;
    const std::size_t index = inputs_.worker_index;
    worker::EmbeddingWorkerOptions options = inputs_.worker_options;
    options.on_spawned = [&live, index, outer = inputs_.worker_options.on_spawned](pid_t pid) {
      if (outer) outer(pid);
      // Called before the start can reap the child, so the pid is its own.
      auto handle = platform::ProcessHandle::open(pid);
      if (handle.ok()) live.add(index, std::move(handle).value());
    };
    auto started = worker::start_embedding_worker(inputs_.worker_config, options);
    if (!started.ok()) {
      live.remove(index);
      return std::move(started).take_error();
    }
    client_ = std::move(started).value();
    return client_.get();
  }

  // Shuts the worker process down (bounded: the client kills a worker that
  // does not leave in time) and forgets it.
  void drop() {
    if (!client_) return;
    inputs_.shared->processes.remove(inputs_.worker_index);
    worker::drop_worker_client_option(client_);
  }

 private:
  const EmbeddingWorkerInputs& inputs_;
  std::unique_ptr<worker::EmbeddingWorkerClient> client_;
};

// The thread's catalogue connection, opened for its first job and kept for
// the next ones: opening and configuring a connection costs several times the
// one statement that marks a job running. After a failed statement the
// connection is let go, so the next job starts on a fresh one, as it would
// have with a connection of its own.
class JobCatalogue {
 public:
  explicit JobCatalogue(const std::filesystem::path& catalogue_path) : catalogue_path_(catalogue_path) {}

  // A busy catalogue (a long writer elsewhere) is waited out, not a failed
  // job.
  // Also answers the asset's content signature as the job starts, before
  // its file is read: the result is stored only while the asset still has it.
  Result<catalogue::ReadSignature> start_job(const catalogue::EmbeddingKey& key) {
    return catalogue::retry_while_busy([&]() -> Result<catalogue::ReadSignature> {
      if (!conn_.is_open()) {
        QV_TRY(conn_, catalogue::open_connection(catalogue_path_));
      }
      Status started = catalogue::start_embedding_job(conn_, key);
      auto signature = started.ok() ? catalogue::read_asset_signature(conn_, key.asset_id)
                                    : Result<catalogue::ReadSignature>(fail(started.error()));
      if (!signature.ok()) conn_ = catalogue::Connection();
      return signature;
    });
  }

 private:
  const std::filesystem::path& catalogue_path_;
  catalogue::Connection conn_;
};

EmbeddingWorkResult embedded_outcome(const EmbeddingWorkerInputs& inputs, const catalogue::EmbeddingCandidate& job,
                                     EmbeddingOutput output, const embedding::PreparedEmbeddingImage& image,
                                     catalogue::ReadSignature read_signature) {
  const ModelProfile& profile = inputs.profile;
  const catalogue::EmbeddingKey key{job.asset_id, profile.id, profile.model_version, kImageModality};
  const std::string vector_store_id = catalogue::embedding_row_id(key);
  EmbeddedWork work;
  work.completed = catalogue::CompletedEmbedding{job.asset_id,      vector_store_id,        profile.provider_type,
                                                 profile.id,        profile.model_name,     profile.model_version,
                                                 kImageModality,    inputs.runtime_provider_id, output.embedding_dim,
                                                 std::move(read_signature)};
  work.vector_record = vectors::VectorRecord{vector_store_id, job.asset_id,       profile.id,
                                             profile.model_version, kImageModality, output.embedding_dim,
                                             std::move(output.vector)};
  if (image.is_proxy) work.proxy_path = image.path;
  return work;
}

// Steps 5 to 8 of one job: the outcome to hand over.
EmbeddingWorkResult handle_job(const EmbeddingWorkerInputs& inputs, const catalogue::EmbeddingCandidate& job,
                               OwnedWorkerProcess& process, JobCatalogue& catalogue) {
  const ModelProfile& profile = inputs.profile;
  auto started =
      catalogue.start_job(catalogue::EmbeddingKey{job.asset_id, profile.id, profile.model_version, kImageModality});
  if (!started.ok()) return FailedWork{job, started.error()};

  auto image = embedding::prepare_embedding_proxy(
      embedding::ProxySource{job.path, job.asset_id, job.file_size, job.width, job.height}, inputs.proxies_dir,
      inputs.decode_budget.get());
  if (!image.ok()) return FailedWork{job, "Embedding proxy failed: " + image.error()};

  auto client = process.get();
  if (!client.ok()) return FailedWork{job, client.error()};

  worker::WorkerEncodeResult encoded =
      worker::encode_image_via_worker(**client, image->path, inputs.encode_time_limit);
  if (auto* output = std::get_if<EmbeddingOutput>(&encoded)) {
    return embedded_outcome(inputs, job, std::move(*output), *image, std::move(started).value());
  }
  auto& error = std::get<worker::WorkerEncodeError>(encoded);
  switch (error.kind) {
    case worker::WorkerEncodeErrorKind::kFailed:
      return FailedWork{job, std::move(error.message)};
    case worker::WorkerEncodeErrorKind::kTimedOut:
      process.drop();
      return FailedWork{job, embedding_timeout_message(inputs.encode_time_limit)};
    case worker::WorkerEncodeErrorKind::kBroken:
      process.drop();
      return FailedWork{job, std::move(error.message)};
  }
  return FailedWork{job, "embedding worker answered in an unknown way"};
}

void worker_loop(const EmbeddingWorkerInputs& inputs, OwnedWorkerProcess& process, SlotHold& slot) {
  EmbeddingRunShared& shared = *inputs.shared;
  JobCatalogue catalogue(inputs.catalogue_path);
  for (;;) {
    if (shared.stop.load()) return;
    slot.wait_for_turn();
    if (shared.stop.load()) return;
    auto job = shared.queue.take();
    if (!job.ok() || !job->has_value()) return;

    EmbeddingWorkResult outcome;
    try {
      outcome = handle_job(inputs, **job, process, catalogue);
    } catch (const std::exception& error) {
      outcome = FailedWork{**job, error.what()};
    }
    if (!shared.results.send(std::move(outcome))) return;
    slot.give_back();
  }
}

}  // namespace

std::string embedding_timeout_message(std::chrono::milliseconds limit) {
  return "Embedding timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds.";
}

void run_embedding_worker(const EmbeddingWorkerInputs& inputs) noexcept {
  try {
    OwnedWorkerProcess process(inputs);
    {
      SlotHold slot(*inputs.search_activity);
      try {
        worker_loop(inputs, process, slot);
      } catch (...) {
        // Ends the worker like any other end; the job in hand (if any) stays
        // running in the catalogue until the stale-job rule brings it back.
      }
    }
    (void)inputs.shared->results.send(WorkerDone{});
    process.drop();
  } catch (...) {
    (void)inputs.shared->results.send(WorkerDone{});
  }
}

}  // namespace qv::indexing

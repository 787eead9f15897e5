// Runs the file transfers of one install on a small pool of download workers,
// turns their messages into download statuses for the front end, watches the
// user's cancel request, stops every transfer after the first failure and
// tells the install whether all files arrived.
//
// Threads: the caller (the install thread) is the coordinator; 1 to 6 worker
// threads run at most one transfer each. Workers take only the job queue's
// lock, the coordinator only the control's (through the control and the
// reporter); no thread holds both. The progress map and counters belong to the
// coordinator alone.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/model_download_status.h"
#include "core/result.h"
#include "core/sync.h"
#include "model_download/download_control.h"
#include "model_download/download_messages.h"
#include "model_download/http_client.h"
#include "model_download/model_file_transfer.h"
#include "model_download/model_manifest.h"

namespace qv::model_download {

inline constexpr std::size_t kDefaultDownloadConcurrency = 3;
inline constexpr std::size_t kMaxDownloadConcurrency = 6;

// The number of files fetched at once for a variable's value (none: unset):
// blanks trimmed, an optional "+", decimal digits that fit 64 bits and are not
// 0, capped at 6; anything else gives 3.
std::size_t parse_download_concurrency(std::optional<std::string_view> value);
// The same for the settings' QUORVEL_MODEL_DOWNLOAD_CONCURRENCY.
std::size_t model_download_concurrency(const ModelDownloadSettings& settings);

// The shared queue the workers take their jobs from, front first.
class DownloadJobQueue {
 public:
  explicit DownloadJobQueue(std::vector<ModelDownloadJob> jobs);
  // The next job, or none when the queue is empty. A poisoned queue lock is
  // fatal to the calling worker: throws std::runtime_error("model download
  // queue lock poisoned").
  std::optional<ModelDownloadJob> take();

  PoisonableMutex& TEST_mutex() { return mutex_; }

 private:
  PoisonableMutex mutex_{"model download queue lock poisoned"};
  std::deque<ModelDownloadJob> jobs_;  // guarded by mutex_
};

// The body of one download worker: takes jobs until the queue is empty or the
// stop flag is set, reports each file, and ends with WorkerFinished.
void download_worker_thread(DownloadJobQueue& queue, DownloadStopFlag& stop, const DownloadMessageSender& sender,
                            const HttpClient& client, const DownloadPacing& pacing);

struct ParallelDownload {
  const HttpClient& client;
  std::vector<ModelDownloadJob> jobs;  // ordered largest first
  std::uint64_t base_bytes = 0;        // bytes of the files already in place
  std::uint64_t base_files = 0;        // number of files already in place
  ModelDownloadControl& control;
  ModelDownloadStatus& working;  // counters advanced and reported here
  ModelDownloadStatus& current;  // a copy of every report
  const ModelDownloadReporter& reporter;
  const DownloadPacing& pacing;
  std::size_t concurrency = kDefaultDownloadConcurrency;  // files fetched at once
};

// Fetches every job; fails with the first failure's text, "Model download was
// cancelled.", "Model download worker panicked." or "Model download finished
// early: completed {} of {} files.".
Status download_files_parallel(ParallelDownload run);

}  // namespace qv::model_download

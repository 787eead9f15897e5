/*
 * Fetches a batch of files with worker threads that pull jobs from one queue and push messages
 * into a channel, which the calling thread drains and turns into status reports. A failure or a
 * cancel sets one shared stop flag; workers read it between files and pass it to the running
 * transfer. The first error recorded decides the result. Queue, flag and channel are created
 * before the threads and outlive them, since the threads are joined before the function returns.
 */
#include "model_download/parallel_download.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/saturating.h"
#include "core/unicode.h"

namespace qv::model_download {

namespace {

// Bounds the wait for a message, so a cancel is noticed within about a quarter second even while
// no worker reports.
constexpr std::chrono::milliseconds kCoordinatorWait{250};

// Joins the workers however the coordinator leaves, stopping them first when
// it leaves early.
class WorkerPool {
 public:
  explicit WorkerPool(DownloadStopFlag& stop) : stop_(stop) {}
  ~WorkerPool() {
    // After a normal join() the list is empty and the flag stays untouched. When an exception
    // unwinds the coordinator, the threads are still listed and must be told to stop, or the join
    // would wait for the whole queue.
    if (!threads_.empty()) stop_.store(true);
    join();
  }
  template <typename Body>
  void start(Body body) {
    threads_.emplace_back(std::move(body));
  }
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    // Makes a second call harmless: the coordinator joins explicitly and the destructor joins
    // again.
    threads_.clear();
  }

 private:
  DownloadStopFlag& stop_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::size_t parse_download_concurrency(std::optional<std::string_view> value) {
  if (!value) return kDefaultDownloadConcurrency;
  std::string_view text = trim_white_space(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultDownloadConcurrency;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultDownloadConcurrency;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the number cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 still fits 64 bits, while 6 exceeds the limit and gives the default.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultDownloadConcurrency;
    number = number * 10 + digit;
  }
  if (number == 0) return kDefaultDownloadConcurrency;
  // A large but valid number is capped rather than refused: "9" gives 6, while "0" and "9x" give
  // 3.
  return number > kMaxDownloadConcurrency ? kMaxDownloadConcurrency : static_cast<std::size_t>(number);
}

std::size_t model_download_concurrency(const ModelDownloadSettings& settings) {
  if (!settings.concurrency) return parse_download_concurrency(std::nullopt);
  return parse_download_concurrency(std::string_view(*settings.concurrency));
}

DownloadJobQueue::DownloadJobQueue(std::vector<ModelDownloadJob> jobs)
    : jobs_(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end())) {}

std::optional<ModelDownloadJob> DownloadJobQueue::take() {
  auto guard = mutex_.lock();
  if (!guard.ok()) throw std::runtime_error(guard.error());
  if (jobs_.empty()) return std::nullopt;
  // Taken out while the lock is held, so no two workers get the same job.
  ModelDownloadJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void download_worker_thread(DownloadJobQueue& queue, DownloadStopFlag& stop, const DownloadMessageSender& sender,
                            const HttpClient& client, const DownloadPacing& pacing) {
  while (!stop.load()) {
    std::optional<ModelDownloadJob> job = queue.take();
    if (!job) break;
    Result<std::uint64_t> installed = download_model_file(client, *job, stop, sender, pacing);
    if (installed.ok()) {
      sender.send(FileCompleted{job->entry.path, installed.value()});
      continue;  // the loop condition stops a stopped worker
    }
    // The failure goes out before the stop: the other workers end with
    // "cancelled" only once they see the stop, so their messages queue behind
    // this one and the coordinator keeps the real cause.
    sender.send(FileFailed{job->entry.path, installed.error()});
    stop.store(true);
    break;
  }
  // Sent after an empty queue, a stop or a failure alike, as the coordinator counts these. An
  // exception skips it; the closing channel then ends the coordinator's loop.
  sender.send(WorkerFinished{});
}

Status download_files_parallel(ParallelDownload run) {
  QV_TRY_STATUS(run.control.check_download_cancelled());
  if (run.jobs.empty()) return ok_status();

  const std::size_t job_count = run.jobs.size();
  // No more workers than jobs, and at least one even if the setting is 0: 2 jobs at concurrency 3
  // start 2 workers.
  const std::size_t worker_count = std::min(job_count, std::max<std::size_t>(run.concurrency, 1));

  ModelDownloadStatus& working = run.working;
  working.status = "downloading";
  working.reason = "Downloading " + std::to_string(job_count) + " model " + (job_count == 1 ? "file" : "files") + ".";
  // Must be read before the jobs are moved into the queue below, as must the job count.
  working.current_file = run.jobs.front().entry.path;
  set_download_status(run.current, run.reporter, working);

  DownloadJobQueue queue(std::move(run.jobs));
  DownloadStopFlag stop{false};
  auto channel = DownloadMessageChannel::create();
  // Sized once, because atomics cannot be moved. Each worker writes only its own slot.
  std::vector<std::atomic<bool>> panicked(worker_count);

  std::map<std::string, std::uint64_t> progress;
  std::uint64_t completed = 0;
  std::optional<std::string> first_error;
  // Rebuilds the sum from the latest value per path, so repeated reports of one file never add up
  // twice. Base 100 with files at 30 and 50 gives 180, or 150 if the total is 150.
  auto recompute = [&] {
    std::uint64_t bytes = run.base_bytes;
    for (const auto& [path, length] : progress) bytes = saturating_add(bytes, length);
    if (working.total_bytes && bytes > *working.total_bytes) bytes = *working.total_bytes;
    working.downloaded_bytes = bytes;
  };

  {
    WorkerPool pool(stop);
    {
      // Every sender exists before any worker can end, so the channel closes
      // only when the last worker is gone.
      std::vector<DownloadMessageSender> senders;
      for (std::size_t i = 0; i < worker_count; ++i) senders.push_back(channel->make_sender());
      for (std::size_t i = 0; i < worker_count; ++i) {
        pool.start([&queue, &stop, &client = run.client, &pacing = run.pacing, &panicked, i,
                    sender = std::move(senders[i])]() mutable {
          try {
            download_worker_thread(queue, stop, sender, client, pacing);
          } catch (...) {
            // An exception leaving a thread's body would terminate the process, so it becomes a
            // flag that is read after the join.
            panicked[i].store(true);
          }
          // The sender dies with this lambda's captures when the thread ends.
          sender = DownloadMessageSender();
        });
      }
    }

    std::size_t running = worker_count;
    while (running > 0) {
      // A cancel does not leave the loop: messages are drained until the workers have ended. An
      // error recorded earlier keeps its text.
      if (!run.control.check_download_cancelled().ok()) {
        stop.store(true);
        if (!first_error) first_error = kDownloadCancelledText;
      }
      ModelDownloadMessage message;
      DownloadMessageChannel::Wait waited = channel->receive(kCoordinatorWait, message);
      if (waited == DownloadMessageChannel::Wait::timed_out) continue;
      // Reached when a worker ended without WorkerFinished, which leaves the running count above
      // zero for good.
      if (waited == DownloadMessageChannel::Wait::closed) break;

      if (auto* file = std::get_if<FileProgress>(&message)) {
        progress[file->path] = file->bytes;
        working.status = "downloading";
        working.reason = "Downloading model files.";
        working.current_file = file->path;
        recompute();
        set_download_status(run.current, run.reporter, working);
      } else if (auto* verifying = std::get_if<FileVerifying>(&message)) {
        working.status = "verifying";
        working.reason = "Verifying model file.";
        working.current_file = verifying->path;
        recompute();
        set_download_status(run.current, run.reporter, working);
      } else if (auto* done = std::get_if<FileCompleted>(&message)) {
        progress[done->path] = done->bytes;
        completed = saturating_add(completed, 1);
        working.status = "downloading";
        working.reason.reset();
        working.files_completed = saturating_add(run.base_files, completed);
        working.current_file = done->path;
        recompute();
        set_download_status(run.current, run.reporter, working);
      } else if (auto* failed = std::get_if<FileFailed>(&message)) {
        stop.store(true);
        // Transfers stopped by this failure may report failures of their own; only the first text
        // is kept.
        if (!first_error) first_error = failed->error;
      } else {
        --running;
      }
    }
    channel->drop_receiver();
    pool.join();
  }

  // The join above makes these flags final. A recorded failure or cancel takes precedence over a
  // panic.
  for (const auto& flag : panicked) {
    if (flag.load() && !first_error) first_error = "Model download worker panicked.";
  }
  if (first_error) return fail(*first_error);
  if (completed == job_count) {
    working.status = "downloading";
    working.reason.reset();
    working.files_completed = saturating_add(run.base_files, completed);
    recompute();
    set_download_status(run.current, run.reporter, working);
    return ok_status();
  }
  return fail("Model download finished early: completed " + std::to_string(completed) + " of " +
              std::to_string(job_count) + " files.");
}

}  // namespace qv::model_download

// The worker client; see worker_client.h for its states and invariants.
#include "worker/worker_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/line_reporter.h"
#include "core/unicode.h"
#include "worker/worker_process.h"
#include "platform/fd_io.h"

namespace qv::worker {
namespace {

// What the first message of a starting worker means; empty when it is the
// Ready that makes the client ready.
std::optional<std::string> init_failure(const WorkerResponse& response) {
  if (const auto* ready = std::get_if<worker_response::Ready>(&response)) {
    // A Ready is the only response that can give nullopt, and only with ok set. A refusal without
    // a reason still gets a text, because a nullopt here would make start_embedding_worker hand
    // out a client that cannot encode.
    if (ready->ok) return std::nullopt;
    return ready->reason.value_or(worker_init_default_reason());
  }
  if (const auto* error = std::get_if<worker_response::Error>(&response)) return error->message;
  return "unexpected embedding worker response during initialization: " + debug_worker_response(response);
}

}  // namespace

std::string worker_init_default_reason() { return "embedding worker failed to initialize"; }

std::vector<platform::EnvironmentSetting> embedding_worker_environment(std::optional<std::string_view> tunables) {
  // A fresh worker faults in its memory page by page: the runtime's many
  // allocations at start, then the first picture's pixel buffer. On a machine
  // where a page fault is dear that is most of what starting a worker costs;
  // huge pages take a small fraction of those faults. The user's own choice
  // of the tunable wins.
  static constexpr std::string_view kHugePages = "glibc.malloc.hugetlb";
  std::string text(tunables.value_or(""));
  // Walks the colon-separated items. With "a=1:b=2", start goes 0, 4, 8 and the loop ends because
  // 8 is past the size 7. The last item has no colon, so find gives npos and min cuts it at the
  // end of the text.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    const std::string_view item = std::string_view(text).substr(start, end - start);
    // Only the name before '=' is compared, so any value the user gave counts, including one that
    // turns huge pages off. An item without '=' is compared whole.
    if (item.substr(0, item.find('=')) == kHugePages) return {};
    start = end + 1;
  }
  // The separator is added only after existing text: "a=1" becomes "a=1:glibc.malloc.hugetlb=1",
  // while an unset or empty variable gives the setting alone.
  if (!text.empty()) text += ':';
  text += std::string(kHugePages) + "=1";
  return {platform::EnvironmentSetting{"GLIBC_TUNABLES", std::move(text)}};
}

EmbeddingWorkerClient::EmbeddingWorkerClient(platform::ChildProcess child, std::chrono::milliseconds shutdown_timeout,
                                             std::shared_ptr<WaitClock> clock)
    : shutdown_timeout_(shutdown_timeout), clock_(std::move(clock)), child_(std::move(child)) {}

EmbeddingWorkerClient::~EmbeddingWorkerClient() {
  // shutdown_embedding_worker. A worker that has read Shutdown leaves at once;
  // one that is stuck (or ignores the request) is killed once the bound has
  // passed, so ending a client never hangs its owner.
  if (!child_.reaped()) {
    // The result can be ignored: if the request never arrives, the bounded wait below runs out and
    // the kill ends the worker.
    if (child_.stdin_pipe().valid()) (void)write_worker_request(child_.stdin_pipe().get(), worker_request::Shutdown{});
    auto ended = child_.wait_for(shutdown_timeout_);
    // A wait that itself failed is treated like one that ran out, so the process is killed in both
    // cases.
    if (!ended.ok() || !ended->has_value()) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }
  // From here on the steps serve the join. Closing the channel makes a later send by the reader
  // fail, and closing the cancel pipe's write end wakes a reader blocked on the worker's output.
  // Joining before both could block for as long as anything holds that output open.
  child_.stdin_pipe().reset();
  responses_->close();
  reader_cancel_.reset();
  // Not joinable when the start failed before or while creating the thread.
  if (reader_.joinable()) reader_.join();
}

void read_worker_output(UniqueFd output, std::shared_ptr<Channel<WorkerResponse>> responses, int cancel_fd,
                        const std::function<void(const std::string&)>& note_sink) {
  // An exception leaving a thread's function would terminate the whole application, so everything
  // is caught and the code below still closes the channel.
  try {
    platform::LineReader lines(output.get(), platform::LineReaderOptions{.buffer_size = 8192, .cancel_fd = cancel_fd});
    for (;;) {
      auto line = lines.next_line();
      if (!line.ok() || !line->has_value()) break;
      // Unlike a line that is not a response, which is noted and skipped, invalid UTF-8 ends the
      // connection.
      if (!is_valid_utf8(**line)) break;
      std::string_view trimmed = trim_white_space(**line);
      if (trimmed.empty()) continue;
      auto response = deserialize_worker_response(trimmed);
      if (!response.ok()) {
        std::string note = "Ignoring non-protocol embedding worker output: " + response.error();
        if (note_sink) {
          note_sink(note);
        } else {
          report_to_stderr(note);
        }
        continue;
      }
      if (!responses->send(std::move(response).value())) break;
    }
  } catch (...) {
    // Out of memory on a huge line: the connection counts as ended.
  }
  output.reset();
  // Lets an owner waiting in receive_until see that the output has ended, instead of sitting out
  // its full time-out.
  responses->close();
}

Status stop_worker_process(EmbeddingWorkerClient& client) {
  platform::ChildProcess& child = client.child_;
  // Asks first whether the worker has already exited, so that a kill goes only to a process not
  // known to have ended. If the question itself fails, the kill is tried anyway.
  auto state = child.try_wait();
  Status killed;
  if (!state.ok() || !state->has_value()) killed = child.kill();
  // Returns without waiting: a process that could not be killed may still be running, and the
  // unbounded wait below might then never return.
  if (!killed.ok()) return killed;
  (void)child.wait();
  return {};
}

void drop_worker_client_option(std::unique_ptr<EmbeddingWorkerClient>& client) { client.reset(); }

Result<std::unique_ptr<EmbeddingWorkerClient>> start_embedding_worker(const EmbeddingWorkerConfig& config,
                                                                     const EmbeddingWorkerOptions& options) {
  // Writing to a worker that has died must fail with an error that can be reported, not end the
  // application with SIGPIPE.
  platform::ignore_sigpipe();
  std::string executable = options.executable;
  if (executable.empty()) {
    auto own = platform::current_executable_path();
    if (!own.ok()) return fail("failed to resolve current executable: " + own.error());
    executable = std::move(own).value();
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::vector<platform::EnvironmentSetting> environment =
      embedding_worker_environment(tunables != nullptr ? std::optional<std::string_view>(tunables) : std::nullopt);
  // A request for 0 threads is sent as 1, because parse_worker_threads in the worker takes 0 as no
  // setting and would leave the default threading in place.
  if (options.intra_op_threads) {
    environment.push_back(platform::EnvironmentSetting{std::string(kWorkerThreadsVariable),
                                                       std::to_string(std::max(1U, *options.intra_op_threads))});
  }
  auto spawned = platform::spawn_with_pipes(platform::SpawnOptions{.executable = executable,
                                                                   .arguments = {std::string(kEmbeddingWorkerSwitch)},
                                                                   .environment = std::move(environment)});
  if (!spawned.ok()) return fail("failed to start embedding worker: " + spawned.error());
  if (options.on_spawned) options.on_spawned(spawned->pid());

  int cancel_fds[2];
  // O_CLOEXEC keeps the write end out of programs started later. A copy held by another worker
  // would keep the pipe open, and closing reader_cancel_ would no longer wake the reader.
  if (::pipe2(cancel_fds, O_CLOEXEC) != 0) {
    // The spawned child is killed and reaped by its destructor.
    return fail("failed to spawn thread: " + platform::system_error_text(errno));
  }
  UniqueFd cancel_read(cancel_fds[0]);
  UniqueFd cancel_write(cancel_fds[1]);

  // Taken out before the child is moved into the client, since the reader thread is to own the
  // output.
  UniqueFd output = spawned->take_stdout_pipe();
  std::unique_ptr<EmbeddingWorkerClient> client(
      new EmbeddingWorkerClient(std::move(spawned).value(), options.shutdown_timeout, options.clock));
  // Stored before the thread starts, so the client's destructor can stop the reader on every path
  // from here on.
  client->reader_cancel_ = std::move(cancel_write);
  try {
    // The thread owns all it uses: both descriptors, a copy of the sink and a share of the
    // channel. It therefore does not depend on `options`, which may be gone once the start
    // returns.
    client->reader_ = std::thread(
        [output = std::move(output), responses = client->responses_, cancel = std::move(cancel_read),
         sink = options.note_sink]() mutable { read_worker_output(std::move(output), responses, cancel.get(), sink); });
  } catch (const std::system_error& error) {
    (void)stop_worker_process(*client);
    return fail(std::string("failed to spawn thread: ") + error.what());
  }

  Status written = write_worker_request(client->child_.stdin_pipe().get(), worker_request::Init{config});
  if (!written.ok()) return std::move(written).take_error();  // the client ends here
  WaitClock& clock = client->clock();
  // One receive is enough, as the first response decides the start. Stray output lines do not
  // count as that response, because the reader drops them before the channel.
  Received<WorkerResponse> first = client->responses_->receive_until(clock, clock.now() + options.init_timeout);
  std::string failure;
  switch (first.outcome) {
    case ReceiveOutcome::timed_out: failure = "embedding worker initialization timed out"; break;
    case ReceiveOutcome::closed: failure = "embedding worker exited during initialization"; break;
    case ReceiveOutcome::received: {
      std::optional<std::string> refused = init_failure(*first.value);
      if (!refused) return client;
      failure = std::move(*refused);
      break;
    }
  }
  (void)stop_worker_process(*client);
  return fail(std::move(failure));
}

WorkerEncodeResult encode_image_via_worker(EmbeddingWorkerClient& client, const std::string& image_path,
                                           std::chrono::milliseconds timeout) {
  const std::uint64_t request_id = client.next_request_id_;
  // The id is used up even if the write below fails. At the largest value it stays put, so later
  // requests share that id.
  if (client.next_request_id_ != std::numeric_limits<std::uint64_t>::max()) ++client.next_request_id_;

  Status written = write_worker_request(client.child_.stdin_pipe().get(),
                                        worker_request::EncodeImage{request_id, image_path});
  if (!written.ok()) return WorkerEncodeError{WorkerEncodeErrorKind::kBroken, written.error()};

  WaitClock& clock = client.clock();
  for (;;) {
    Received<WorkerResponse> next = client.responses_->receive_until(clock, clock.now() + timeout);
    if (next.outcome == ReceiveOutcome::timed_out) {
      (void)stop_worker_process(client);
      return WorkerEncodeError{WorkerEncodeErrorKind::kTimedOut, ""};
    }
    if (next.outcome == ReceiveOutcome::closed) {
      return WorkerEncodeError{WorkerEncodeErrorKind::kBroken, "embedding worker disconnected"};
    }
    WorkerResponse& response = *next.value;
    // An Error is not matched against the request id: whichever one arrives while waiting ends
    // this request as failed.
    if (auto* error = std::get_if<worker_response::Error>(&response)) {
      return WorkerEncodeError{WorkerEncodeErrorKind::kFailed, std::move(error->message)};
    }
    auto* encoded = std::get_if<worker_response::EncodedImage>(&response);
    // While waiting for id 5, for example, an EncodedImage for id 4 is dropped and the loop
    // receives again.
    if (encoded == nullptr || encoded->request_id != request_id) continue;  // a Ready or a stale answer
    if (!encoded->output.ok()) {
      return WorkerEncodeError{WorkerEncodeErrorKind::kFailed, encoded->output.error()};
    }
    return std::move(encoded->output).value();
  }
}

}  // namespace qv::worker

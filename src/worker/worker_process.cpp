// The embedding worker loop; see worker_process.h for its answers.
#include "worker/worker_process.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <variant>

#include "core/unicode.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"

namespace qv::worker {
namespace {

constexpr const char* kNotInitialized = "embedding worker has not been initialized";

// Holds the loop's one runner and answers each request.
class WorkerLoop {
 public:
  WorkerLoop(int output_fd, const EmbeddingRunnerLoader& load) : output_fd_(output_fd), load_(load) {}

  void answer(const worker_request::Init& init) {
    auto [status, runner] = load_(init.config);
    if (status.available && runner != nullptr) {
      runner_ = std::move(runner);
      reply(worker_response::Ready{true, std::nullopt});
      return;
    }
    // The unusable runner is released here; the one held before stays.
    reply(worker_response::Ready{false, status.reason});
  }

  void answer(const worker_request::EncodeImage& encode) {
    if (runner_ == nullptr) {
      reply(worker_response::EncodedImage{encode.request_id, fail(kNotInitialized)});
      return;
    }
    EncodedImageOutput output = fail("");
    try {
      output = runner_->encode_image(encode.image_path);
    } catch (const std::exception& error) {
      // Nothing may escape the loop; the failure stays with its request.
      output = fail(std::string("embedding worker failed: ") + error.what());
    }
    reply(worker_response::EncodedImage{encode.request_id, std::move(output)});
  }

  void reply(const WorkerResponse& response) {
    // Ignored on failure: the client may have gone; the loop ends with its input.
    (void)worker_response_writer(output_fd_, response);
  }

 private:
  int output_fd_;
  const EmbeddingRunnerLoader& load_;
  std::unique_ptr<embedding::EmbeddingRunner> runner_;
};

}  // namespace

int run_embedding_worker_loop(int input_fd, int output_fd, const EmbeddingRunnerLoader& load) {
  // Answers to a client that has gone must fail with EPIPE, not end the worker.
  platform::ignore_sigpipe();
  WorkerLoop loop(output_fd, load);
  platform::LineReader lines(input_fd, platform::LineReaderOptions{.strip_carriage_return = true});
  for (;;) {
    auto line = lines.next_line();
    if (line.ok() && line->has_value() && !is_valid_utf8(**line)) {
      line = fail("stream did not contain valid UTF-8");
    }
    if (!line.ok()) {
      loop.reply(worker_response::Error{"failed to read worker request: " + line.error()});
      return 1;
    }
    if (!line->has_value()) return 0;

    auto request = deserialize_worker_request(**line);
    if (!request.ok()) {
      loop.reply(worker_response::Error{"invalid worker request: " + request.error()});
      continue;
    }
    if (std::holds_alternative<worker_request::Shutdown>(*request)) return 0;
    if (const auto* init = std::get_if<worker_request::Init>(&*request)) {
      try {
        loop.answer(*init);
      } catch (const std::exception& error) {
        // Nothing may escape the loop; the failed load keeps the runner held.
        loop.reply(worker_response::Ready{false, std::string("embedding worker failed: ") + error.what()});
      }
    } else {
      loop.answer(std::get<worker_request::EncodeImage>(*request));
    }
  }
}

std::optional<unsigned> parse_worker_threads(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  unsigned threads = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    threads = threads * 10 + static_cast<unsigned>(*c - '0');
    if (threads > 1024) return std::nullopt;
  }
  if (threads == 0) return std::nullopt;
  return threads;
}

}  // namespace qv::worker

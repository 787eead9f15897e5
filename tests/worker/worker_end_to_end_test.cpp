// The real worker loop in a real process (the worker host program runs
// exactly what "--embedding-worker" runs) with the real runner loading and the
// tiny committed models: raw protocol exchanges, and the client on top.
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model_catalogue.h"
#include "worker/worker_client.h"
#include "worker/worker_protocol.h"
#include "media/jpeg_encoder.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"
#include "support/child_processes.h"
#include "support/temp_dir.h"

namespace qv::worker {
namespace {

using namespace qv::platform;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Limits the wait for a process to end and each encode made through the client. The raw reads
// through LineReader are called without it.
constexpr std::chrono::milliseconds kEndToEndWait = 120s;
// Serves both as the profile's id and as the name of its folder under models, so SetUp and
// tiny_profile must go on using the same constant.
const char* const kProfileId = "tiny_colour";

// The values are given by position, so they have to stay in step with the field order of
// ModelProfile.
ModelProfile tiny_profile() {
  return ModelProfile{kProfileId, "local_onnx", "tiny colour model", "1", "Tiny", "test model",
                      text_and_image_modalities(), false, 8, "test", "active"};
}

// A worker host process spoken to line by line.
class RawWorker {
 public:
  // The initialisers depend on one another: the process is spawned first, its stdout pipe is then
  // moved into output_, and the reader is built on that descriptor. Members are initialised in
  // declaration order, so child_, output_ and lines_ must stay declared in this order.
  RawWorker() : child_(spawn()), output_(child_.take_stdout_pipe()), lines_(output_.get()) {}

  // Adds the line feed that ends a request. A failed ASSERT here leaves only this helper; the test
  // body goes on with the failure recorded.
  void send(const std::string& line) { ASSERT_TRUE(write_to_pipe(child_.stdin_pipe().get(), line + "\n").ok()); }
  // Sends the bytes as they are, so the caller has to supply the line feed; needed for lines that
  // no serializer would produce.
  void send_bytes(const std::string& bytes) { ASSERT_TRUE(write_to_pipe(child_.stdin_pipe().get(), bytes).ok()); }
  // Closing the parent's end of stdin is how the worker sees end of input. Nothing can be sent
  // after this.
  void close_input() { child_.stdin_pipe().reset(); }

  // The next answer, read as a response.
  WorkerResponse answer() {
    // A read can fail, or succeed without a line at end of output; both count as a missing answer.
    // The placeholder Error returned lets the test continue to its own comparison, which then
    // fails with a readable text.
    auto line = lines_.next_line();
    if (!line.ok() || !line->has_value()) {
      ADD_FAILURE() << "the worker's output ended";
      return worker_response::Error{"<no answer>"};
    }
    auto response = deserialize_worker_response(**line);
    if (!response.ok()) {
      ADD_FAILURE() << "not a response: " << **line;
      return worker_response::Error{"<bad answer>"};
    }
    return std::move(response).value();
  }

  // True only for a clean end of output. A further line makes it false, so it also shows that the
  // worker wrote nothing more than the answers already read.
  bool output_ended() {
    auto line = lines_.next_line();
    return line.ok() && !line->has_value();
  }

  // Call it once the worker has a reason to stop (input closed, shutdown sent or an unreadable
  // line); otherwise the whole wait passes before the failure is recorded.
  ProcessExit exit() {
    auto ended = child_.wait_for(kEndToEndWait);
    if (!ended.ok() || !ended->has_value()) {
      ADD_FAILURE() << "the worker did not end";
      return {};
    }
    return **ended;
  }

 private:
  // Static because it runs while child_ is still being initialised. It throws because a
  // constructor has no result to return; GoogleTest reports the exception as a failure of the
  // test.
  static ChildProcess spawn() {
    auto child = spawn_with_pipes({QV_WORKER_HOST, {"--embedding-worker"}});
    if (!child.ok()) throw std::runtime_error(child.error());
    return std::move(child).value();
  }

  ChildProcess child_;
  UniqueFd output_;
  LineReader lines_;
};

class WorkerEndToEndTest : public ::testing::Test {
 protected:
  // The child count is taken before anything else so that TearDown has a baseline. The fixture
  // model is copied into a folder named after the profile, and siglip2_base gets no folder, which
  // makes it the profile whose load is refused.
  void SetUp() override {
    children_before_ = testing::count_child_processes();
    std::filesystem::create_directories(dir_ / "models");
    std::filesystem::copy(testing::fixture_path("models/tiny-8"), dir_ / "models" / kProfileId,
                          std::filesystem::copy_options::recursive);
    red_ = write_flat_jpeg("red.jpg", 255, 0, 0);
    blue_ = write_flat_jpeg("blue.jpg", 0, 0, 255);
  }
  // Workers and clients are locals of the test body and so are destroyed before this runs. A count
  // that differs from the baseline means that a worker process was left behind or not reaped.
  void TearDown() override { EXPECT_EQ(testing::count_child_processes(), children_before_); }

  // Fills a 32 by 24 picture with one colour: 768 pixels of three bytes, 2304 bytes in all. EXPECT
  // is used since ASSERT cannot appear in a function that returns a value.
  std::string write_flat_jpeg(const std::string& name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    media::Rgb8Image image{32, 24, {}};
    for (int i = 0; i < 32 * 24; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
    auto path = dir_ / name;
    EXPECT_TRUE(media::write_jpeg_file(path, image, {}).ok());
    return path.string();
  }

  // The tiny profile is added to the built-in ones instead of replacing them, so siglip2_base is
  // still a known profile and its refusal is about absent files, not an unknown id.
  EmbeddingWorkerConfig config(const std::string& profile = kProfileId) {
    std::vector<ModelProfile> profiles = builtin_model_profiles();
    profiles.push_back(tiny_profile());
    return EmbeddingWorkerConfig{profiles, profile, "cpu", (dir_ / "models").string()};
  }

  std::string init(const std::string& profile = kProfileId) {
    return serialize_worker_request(worker_request::Init{config(profile)});
  }

  testing::TempDir dir_;
  std::size_t children_before_ = 0;
  std::string red_;
  std::string blue_;
};

// The result refers into the response passed in. Callers that pass a temporary must copy it in the
// same statement, as the tests do with a plain EmbeddingOutput; binding a reference would leave it
// dangling. The static empty value gives the failure path something that outlives the call.
const EmbeddingOutput& embedding_in(const WorkerResponse& response) {
  static const EmbeddingOutput none;
  const auto* encoded = std::get_if<worker_response::EncodedImage>(&response);
  if (encoded == nullptr || !encoded->output.ok()) {
    ADD_FAILURE() << "no embedding in " << debug_worker_response(response);
    return none;
  }
  return encoded->output.value();
}

// Gives the index of the first largest value, so a tie goes to the lower index; an empty vector
// gives 0.
std::size_t strongest_component(const std::vector<float>& vector) {
  return static_cast<std::size_t>(std::max_element(vector.begin(), vector.end()) - vector.begin());
}

// Sums the squares in double so that rounding in the sum stays far below the 1e-5 tolerance the
// test allows.
float norm(const std::vector<float>& vector) {
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * v;
  return static_cast<float>(std::sqrt(sum));
}

TEST_F(WorkerEndToEndTest, BeforeInitAndAfterAFailedInitImagesAreRefusedAndEndOfInputEndsWithZero) {
  RawWorker worker;
  const std::string not_initialized =
      debug_worker_response(worker_response::EncodedImage{1, fail("embedding worker has not been initialized")});
  // The refusal arrives as an encoded_image answer carrying the request's own id, not as a general
  // error, so a client can match it to what it asked.
  worker.send(serialize_worker_request(worker_request::EncodeImage{1, red_}));
  EXPECT_EQ(debug_worker_response(worker.answer()), not_initialized);

  worker.send(init("siglip2_base"));  // its files are not in this models folder
  EXPECT_EQ(debug_worker_response(worker.answer()),
            "Ready { ok: false, reason: Some(\"Model files are not installed for this profile.\") }");
  // The same request again shows that the failed init left no runner behind: the answer is
  // identical to the one before it.
  worker.send(serialize_worker_request(worker_request::EncodeImage{1, red_}));
  EXPECT_EQ(debug_worker_response(worker.answer()), not_initialized);

  // The order matters: the worker ends only after its input is closed, and reading to the end of
  // output before waiting shows that no extra line was written on the way out.
  worker.close_input();
  EXPECT_TRUE(worker.output_ended());
  EXPECT_EQ(worker.exit(), (ProcessExit{0, 0}));
}

TEST_F(WorkerEndToEndTest, AGoodInitEncodesRealImagesAndSurvivesALaterFailedInit) {
  RawWorker worker;
  worker.send(init());
  EXPECT_EQ(debug_worker_response(worker.answer()), "Ready { ok: true, reason: None }");

  worker.send(serialize_worker_request(worker_request::EncodeImage{1, red_}));
  const EmbeddingOutput red = embedding_in(worker.answer());
  EXPECT_EQ(red.embedding_dim, 8u);
  EXPECT_EQ(red.model_profile_id, kProfileId);
  EXPECT_EQ(red.runtime_provider_id, "cpu");
  // Has to be an ASSERT, since the checks below only mean something for a full vector of eight
  // components.
  ASSERT_EQ(red.vector.size(), 8u);
  EXPECT_NEAR(norm(red.vector), 1.0f, 1e-5f);
  EXPECT_EQ(strongest_component(red.vector), 0u);  // the red corner

  // The second init is refused while a model is already loaded. The blue picture that follows must
  // still be encoded, which would fail if the worker dropped its runner before knowing that the
  // new one had loaded.
  worker.send(init("siglip2_base"));
  auto refused = worker.answer();
  ASSERT_TRUE(std::holds_alternative<worker_response::Ready>(refused));
  EXPECT_FALSE(std::get<worker_response::Ready>(refused).ok);

  worker.send(serialize_worker_request(worker_request::EncodeImage{2, blue_}));
  const EmbeddingOutput blue = embedding_in(worker.answer());
  EXPECT_EQ(strongest_component(blue.vector), 2u) << "the tiny model loaded first still answers";

  // A file that cannot be opened fails only its own request: the answer keeps id 3 and the worker
  // stays up to take the shutdown. Just the start of the message is compared, leaving the text
  // after the colon open.
  const std::string missing = (dir_ / "missing.png").string();
  worker.send(serialize_worker_request(worker_request::EncodeImage{3, missing}));
  auto failed = worker.answer();
  ASSERT_TRUE(std::holds_alternative<worker_response::EncodedImage>(failed));
  const auto& encoded = std::get<worker_response::EncodedImage>(failed);
  EXPECT_EQ(encoded.request_id, 3u);
  ASSERT_FALSE(encoded.output.ok());
  EXPECT_THAT(encoded.output.error(), StartsWith("failed to open image " + missing + ": "));

  // Shutdown gets no answer, so the next read must find the end of output, although the test has
  // not closed the worker's input.
  worker.send(serialize_worker_request(worker_request::Shutdown{}));
  EXPECT_TRUE(worker.output_ended());
  EXPECT_EQ(worker.exit(), (ProcessExit{0, 0}));
}

TEST_F(WorkerEndToEndTest, InvalidLinesAreAnsweredAndInvalidUtf8EndsTheWorkerWithOne) {
  RawWorker worker;
  // Sends a lone line feed. A blank line is not skipped: it is a request that fails to parse, and
  // the worker goes on reading after answering it.
  worker.send("");
  auto blank = worker.answer();
  ASSERT_TRUE(std::holds_alternative<worker_response::Error>(blank));
  EXPECT_THAT(std::get<worker_response::Error>(blank).message, StartsWith("invalid worker request: "));

  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is an ordinary parenthesis and not a
  // continuation byte. This is a failure to read, not to parse, so the worker answers once and
  // exits with 1 while its input is still open.
  worker.send_bytes("{\"type\":\"shut\xc3\x28\"}\n");
  auto unreadable = worker.answer();
  ASSERT_TRUE(std::holds_alternative<worker_response::Error>(unreadable));
  EXPECT_THAT(std::get<worker_response::Error>(unreadable).message, StartsWith("failed to read worker request: "));
  EXPECT_TRUE(worker.output_ended());
  EXPECT_EQ(worker.exit(), (ProcessExit{1, 0}));
}

TEST_F(WorkerEndToEndTest, ClientsInParallelEncodeThroughRealWorkers) {
  constexpr int kClients = 4;
  EmbeddingWorkerOptions options;
  options.executable = QV_WORKER_HOST;
  // Sized before the threads start and never resized, with each thread writing only its own slot,
  // so no lock is needed. An empty string means that the client succeeded.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  const EmbeddingWorkerConfig shared = config();
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop variable changes while the threads
    // run. The rest is captured by reference and outlives the threads, which are joined before the
    // test returns.
    threads.emplace_back([&, c] {
      auto client = start_embedding_worker(shared, options);
      if (!client.ok()) {
        failures[c] = client.error();
        return;
      }
      for (int i = 0; i < 3; ++i) {
        // Neighbouring clients start on different colours: client 0 asks for red, blue, red and
        // client 1 for blue, red, blue. An answer delivered to the wrong client would therefore
        // tend to show as the wrong strongest component.
        const bool use_red = (c + i) % 2 == 0;
        auto result = encode_image_via_worker(**client, use_red ? red_ : blue_, kEndToEndWait);
        const auto* output = std::get_if<EmbeddingOutput>(&result);
        if (output == nullptr) {
          failures[c] = std::get<WorkerEncodeError>(result).message;
          return;
        }
        if (strongest_component(output->vector) != (use_red ? 0u : 2u)) failures[c] = "wrong colour";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

// The threads of a worker given `share` once it has encoded a picture: its
// sessions' pools are made at load and every one has run by then.
long worker_threads_after_an_encode(const EmbeddingWorkerConfig& config, const std::filesystem::path& image,
                                    std::optional<unsigned> share) {
  EmbeddingWorkerOptions options;
  options.executable = QV_WORKER_HOST;
  options.intra_op_threads = share;
  // Declared before the client, so the variable that the callback writes to outlives the client
  // holding that callback.
  pid_t pid = 0;
  options.on_spawned = [&pid](pid_t spawned) { pid = spawned; };
  auto client = start_embedding_worker(config, options);
  EXPECT_TRUE(client.ok()) << client.error();
  // The caller's check that the count is above zero turns this -1 into a failure.
  if (!client.ok()) return -1;
  auto result = encode_image_via_worker(**client, image, kEndToEndWait);
  EXPECT_TRUE(std::holds_alternative<EmbeddingOutput>(result));
  long count = 0;
  // Linux lists one entry per thread under a process's task folder. The client is still in scope
  // here, so the worker is alive while its threads are counted.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

TEST_F(WorkerEndToEndTest, AWorkerRunsOnTheShareOfThreadsItIsGiven) {
  // Both runs use the same model and picture, so threads that do not depend on the share cancel
  // out in the difference.
  const long one = worker_threads_after_an_encode(config(), red_, 1U);
  const long three = worker_threads_after_an_encode(config(), red_, 3U);
  ASSERT_GT(one, 0);
  // Each session adds its share less the calling thread: two more per
  // session for a share of three, so at least two in all.
  EXPECT_GE(three - one, 2) << one << " threads with a share of 1, " << three << " with 3";
  // A share of one adds no pool thread at all: the worker stays within a
  // handful of threads of its own whatever the processor.
  EXPECT_LE(one, 4);
}

TEST_F(WorkerEndToEndTest, AClientStartFailsWithTheWorkersReasonWhenTheModelIsMissing) {
  EmbeddingWorkerOptions options;
  options.executable = QV_WORKER_HOST;
  auto client = start_embedding_worker(config("siglip2_base"), options);
  ASSERT_FALSE(client.ok());
  // The same text that a raw init receives as the reason in its ready answer, handed on by the
  // client without any prefix.
  EXPECT_EQ(client.error(), "Model files are not installed for this profile.");
}

}  // namespace
}  // namespace qv::worker

// The worker loop over real pipes, with a scripted runner loader so every
// outcome of the request table can be shown without model files. The real
// loader and real models are exercised in worker_end_to_end_test.cpp.
#include "worker/worker_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fd_io.h"
#include "platform/process_spawn.h"

namespace qv::worker {
namespace {

using namespace qv::platform;
using namespace qv::embedding;
using ::testing::StartsWith;

// Encodes every path to a one-component embedding named after its profile;
// paths starting with "bad" fail.
class ScriptedRunner : public EmbeddingRunner {
 public:
  // Keeps the profile id it was loaded for, which comes back in each embedding; that is how the
  // tests tell which runner answered.
  explicit ScriptedRunner(std::string profile) : profile_(std::move(profile)) {}
  Result<EmbeddingOutput> encode_image(const std::string& path) override {
    // rfind with position 0 can only match at the start, so "bad.png" fails while "a/bad.png"
    // would be encoded.
    if (path.rfind("bad", 0) == 0) return fail("failed to open image " + path + ": No such file");
    return EmbeddingOutput{{1.0f}, 1, profile_, "cpu"};
  }
  // Gives one result per path in the same order; a path that fails keeps its place and does not
  // stop the others.
  std::vector<Result<EmbeddingOutput>> encode_images(const std::vector<std::string>& paths) override {
    std::vector<Result<EmbeddingOutput>> out;
    for (const auto& path : paths) out.push_back(encode_image(path));
    return out;
  }
  Result<EmbeddingOutput> encode_text(const std::string&) override { return fail("no text encoder"); }

 private:
  std::string profile_;
};

// Profiles named "good-*" load; "missing" does not; "throws" throws.
LoadedRunner scripted_load(const EmbeddingWorkerConfig& config) {
  // Only the selected profile id decides the outcome. The rest of the configuration is ignored,
  // which is why init_line can pass an empty profile list and a folder that need not exist.
  const std::string& id = config.selected_profile_id;
  if (id == "throws") throw std::runtime_error("loader exploded");
  ModelRuntimeStatus status;
  status.selected_profile_id = id;
  // Any id that does not begin with "good" is refused, not just "missing".
  status.available = id.rfind("good", 0) == 0;
  status.status = status.available ? "ready" : "model_files_missing";
  status.reason = status.available ? "" : "Model files are not installed for this profile.";
  // A runner is returned even when the status says unavailable. The loop therefore has to judge by
  // the status: one that took any non-null runner would answer from "missing" and fail the
  // replacement test below.
  return {status, std::make_unique<ScriptedRunner>(id)};
}

// Returns the line without its line feed, as encode_line does. Callers add it, which lets one test
// leave the last line unfinished.
std::string init_line(const std::string& profile) {
  return serialize_worker_request(worker_request::Init{EmbeddingWorkerConfig{{}, profile, "cpu", "/models"}});
}
std::string encode_line(std::uint64_t id, const std::string& path) {
  return serialize_worker_request(worker_request::EncodeImage{id, path});
}

struct LoopRun {
  // Starts at a value that neither ending checked here (0 or 1) uses.
  int status = -1;
  std::vector<std::string> answers;
};

// Runs the loop over `input` (sent whole, then end of input) and collects the
// answer lines it wrote.
LoopRun run_loop(const std::string& input) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  EXPECT_TRUE(write_to_pipe(in_write.get(), input).ok());
  // Without this the loop would wait for more input for ever, since a pipe reports its end only
  // once every write end is closed.
  in_write.reset();
  LoopRun run;
  run.status = run_embedding_worker_loop(in_read.get(), out_write.get(), scripted_load);
  // Closed for the same reason on the answer side: the reader below stops at end of output, which
  // it would never reach while this end is open.
  out_write.reset();
  LineReader lines(out_read.get());
  for (auto line = lines.next_line(); line.ok() && line->has_value(); line = lines.next_line()) {
    run.answers.push_back(**line);
  }
  return run;
}

// Expected answers are built with the serializer the protocol offers, so these tests compare which
// answers come and in what order; the exact text of a line is pinned in the protocol tests.
std::string ready(bool ok, const std::optional<std::string>& reason) {
  return serialize_worker_response(worker_response::Ready{ok, reason});
}
std::string encoded(std::uint64_t id, EncodedImageOutput output) {
  return serialize_worker_response(worker_response::EncodedImage{id, std::move(output)});
}

// Must match what ScriptedRunner returns field for field, because whole answer lines are compared.
EmbeddingOutput output_of(const std::string& profile) { return EmbeddingOutput{{1.0f}, 1, profile, "cpu"}; }

TEST(WorkerLoopTest, EncodingBeforeAnyInitIsRefusedAndEndOfInputEndsWithStatusZero) {
  // A single request followed by end of input: the refusal is an answer to request 1, and the
  // status stays 0 because a refused request is not a failure of the loop.
  LoopRun run = run_loop(encode_line(1, "a.png") + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.answers, (std::vector<std::string>{encoded(1, fail("embedding worker has not been initialized"))}));
}

TEST(WorkerLoopTest, OnlyAnInitThatLoadsReplacesTheRunnerHeld) {
  const std::string reason = "Model files are not installed for this profile.";
  LoopRun run = run_loop(init_line("missing") + "\n" +       // nothing held yet
                         encode_line(1, "a.png") + "\n" +    // still uninitialised
                         init_line("good-a") + "\n" +        //
                         encode_line(2, "a.png") + "\n" +    // by good-a
                         init_line("missing") + "\n" +       // refused; good-a stays
                         encode_line(3, "bad.png") + "\n" +  // good-a's failure text
                         encode_line(4, "b.png") + "\n" +    // still good-a
                         init_line("good-b") + "\n" +        // replaces good-a
                         encode_line(5, "c.png") + "\n");
  EXPECT_EQ(run.status, 0);
  // Nine requests give nine answers in the order sent. Answers 2 and 4 name good-a on either side
  // of a refused init and a failed picture, and only the last one names good-b.
  EXPECT_EQ(run.answers, (std::vector<std::string>{
                             ready(false, reason),
                             encoded(1, fail("embedding worker has not been initialized")),
                             ready(true, std::nullopt),
                             encoded(2, output_of("good-a")),
                             ready(false, reason),
                             encoded(3, fail("failed to open image bad.png: No such file")),
                             encoded(4, output_of("good-a")),
                             ready(true, std::nullopt),
                             encoded(5, output_of("good-b")),
                         }));
}

TEST(WorkerLoopTest, InvalidLinesAreAnsweredWithAnErrorAndTheLoopGoesOn) {
  // Covers blank lines, a type in the wrong case, absent fields and text after a complete object.
  // Each costs one error answer and nothing else.
  const std::vector<std::string> invalid = {"", "   ", "{\"type\":\"Shutdown\"}", "{\"type\":\"encode_image\"}",
                                            "{\"type\":\"shutdown\"} x"};
  std::string input;
  for (const auto& line : invalid) input += line + "\n";
  input += init_line("good-a") + "\n" + encode_line(9, "a.png");  // the last line has no line feed
  LoopRun run = run_loop(input);
  EXPECT_EQ(run.status, 0);
  // Five invalid lines plus the init and the encode make seven answers. The ASSERT also guards the
  // indexing in the loop that follows.
  ASSERT_EQ(run.answers.size(), invalid.size() + 2);
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    auto answer = deserialize_worker_response(run.answers[i]);
    ASSERT_TRUE(answer.ok()) << run.answers[i];
    ASSERT_TRUE(std::holds_alternative<worker_response::Error>(*answer)) << run.answers[i];
    EXPECT_THAT(std::get<worker_response::Error>(*answer).message, StartsWith("invalid worker request: "))
        << "line \"" << invalid[i] << "\"";
  }
  EXPECT_EQ(run.answers[0], serialize_worker_response(worker_response::Error{
                                "invalid worker request: EOF while parsing a value at line 1 column 0"}));
  // This request had no line feed after it, so a final unfinished line is still handled as a
  // request at end of input.
  EXPECT_EQ(run.answers.back(), encoded(9, output_of("good-a")));
}

TEST(WorkerLoopTest, ShutdownEndsTheLoopWithoutAnAnswerEvenAfterACarriageReturn) {
  // The second form works because a carriage return is white space in JSON, the third because
  // unlisted keys are ignored.
  for (std::string shutdown : {"{\"type\":\"shutdown\"}\n", "{\"type\":\"shutdown\"}\r\n",
                               "{\"extra\":1,\"type\":\"shutdown\"}\n"}) {
    // The encode request placed after the shutdown must stay unanswered: the loop returns at once
    // with input still waiting.
    LoopRun run = run_loop(init_line("good-a") + "\n" + shutdown + encode_line(1, "never.png") + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.answers, (std::vector<std::string>{ready(true, std::nullopt)})) << shutdown;
  }
}

TEST(WorkerLoopTest, ALineThatIsNotUtf8EndsTheLoopWithStatusOne) {
  // The byte ff never occurs in UTF-8. Unlike a line that merely fails to parse, this ends the
  // loop, so request 2 is left without an answer and the status is 1.
  LoopRun run = run_loop(init_line("good-a") + "\n{\"type\":\"encode_image\",\"request_id\":1,\"image_path\":\"\xff\"}\n" +
                         encode_line(2, "a.png") + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.answers, (std::vector<std::string>{
                             ready(true, std::nullopt),
                             serialize_worker_response(worker_response::Error{
                                 "failed to read worker request: stream did not contain valid UTF-8"}),
                         }));
}

TEST(WorkerLoopTest, ALoaderThatThrowsIsAnsweredAsAFailedLoad) {
  // The exception must not leave the loop. It becomes the reason of a refused ready answer, and as
  // with any other refused load good-a stays in place and encodes request 1.
  LoopRun run = run_loop(init_line("good-a") + "\n" + init_line("throws") + "\n" + encode_line(1, "a.png") + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.answers, (std::vector<std::string>{ready(true, std::nullopt),
                                                   ready(false, "embedding worker failed: loader exploded"),
                                                   encoded(1, output_of("good-a"))}));
}

TEST(WorkerLoopTest, AnswersToAClientThatHasGoneAreDroppedAndTheLoopRunsToTheEndOfInput) {
  // Writing to a pipe with no reader raises SIGPIPE, which by default would kill the test program.
  // With the signal ignored the write fails with an error that the loop can drop.
  ignore_sigpipe();
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The pipes are set up by hand here because run_loop keeps the read end open to collect answers,
  // while this case needs it closed before the loop starts.
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  out_read.reset();  // nobody reads the answers
  ASSERT_TRUE(write_to_pipe(in_write.get(), init_line("good-a") + "\n" + encode_line(1, "a.png") + "\n").ok());
  in_write.reset();
  // Both answers fail to be written, yet the status is 0: only the input decides when and how the
  // loop ends.
  EXPECT_EQ(run_embedding_worker_loop(in_read.get(), out_write.get(), scripted_load), 0);
}

}  // namespace
}  // namespace qv::worker

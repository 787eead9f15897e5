// Role selection, and the real program started in each role.
#include "app/program_entry.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedding/worker/worker_protocol.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace qv::platform;
using namespace qv::worker;
using ::testing::StartsWith;

TEST(ProgramEntryTest, OnlyTheExactSwitchAnywhereSelectsTheWorkerRole) {
  struct Case {
    std::vector<std::string> arguments;
    ProgramRole role;
  };
  const std::vector<Case> cases = {
      {{"/opt/quorvel/quorvel", "--embedding-worker"}, ProgramRole::kEmbeddingWorker},
      {{"/opt/quorvel/quorvel", "--verbose", "--embedding-worker", "x"}, ProgramRole::kEmbeddingWorker},
      {{"--embedding-worker"}, ProgramRole::kEmbeddingWorker},  // even as the program path
      {{"/opt/quorvel/quorvel"}, ProgramRole::kApplication},
      {{"/opt/quorvel/quorvel", "--embedding-worker=1"}, ProgramRole::kApplication},
      {{"/opt/quorvel/quorvel", "--Embedding-Worker"}, ProgramRole::kApplication},
      {{"/opt/quorvel/quorvel", "--embedding-workers"}, ProgramRole::kApplication},
      {{"/opt/quorvel/quorvel", "-embedding-worker"}, ProgramRole::kApplication},
      {{"/opt/quorvel/quorvel", " --embedding-worker"}, ProgramRole::kApplication},
      {{}, ProgramRole::kApplication},
  };
  for (const Case& c : cases) {
    auto role = select_program_role(c.arguments);
    ASSERT_TRUE(role.ok()) << role.error();
    EXPECT_EQ(*role, c.role) << ::testing::PrintToString(c.arguments);
  }
}

TEST(ProgramEntryTest, AnArgumentThatIsNotUnicodeIsFatalOnlyBeforeTheSwitch) {
  auto before = select_program_role({"/q", "bad\xff", "--embedding-worker"});
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "command-line argument is not valid Unicode text: bad\xef\xbf\xbd");

  auto after = select_program_role({"/q", "--embedding-worker", "bad\xff"});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, ProgramRole::kEmbeddingWorker);
}

// Runs the real program with `arguments`, sends `input` and closes it; returns
// its output lines and how it ended.
struct ProgramRun {
  std::vector<std::string> lines;
  ProcessExit exit;
};

ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& input) {
  ProgramRun run;
  auto child = spawn_with_pipes({QV_PROGRAM_PATH, arguments});
  if (!child.ok()) {
    ADD_FAILURE() << child.error();
    return run;
  }
  EXPECT_TRUE(write_to_pipe(child->stdin_pipe().get(), input).ok());
  child->stdin_pipe().reset();
  UniqueFd output = child->take_stdout_pipe();
  LineReader lines(output.get());
  for (auto line = lines.next_line(); line.ok() && line->has_value(); line = lines.next_line()) {
    run.lines.push_back(**line);
  }
  auto ended = child->wait_for(60s);
  if (!ended.ok() || !ended->has_value()) {
    ADD_FAILURE() << "the program did not end";
    return run;
  }
  run.exit = **ended;
  return run;
}

TEST(ProgramEntryTest, TheProgramWithTheSwitchIsAWorkerAndEndsWithTheLoopsStatus) {
  const std::string encode = serialize_worker_request(worker_request::EncodeImage{4, "a.png"}) + "\n";
  ProgramRun normal = run_program({"--log", "--embedding-worker"}, encode);
  EXPECT_EQ(normal.exit, (ProcessExit{0, 0}));
  EXPECT_EQ(normal.lines, (std::vector<std::string>{serialize_worker_response(
                              worker_response::EncodedImage{4, fail("embedding worker has not been initialized")})}));

  ProgramRun unreadable = run_program({"--embedding-worker"}, "\xfe\n" + encode);
  EXPECT_EQ(unreadable.exit, (ProcessExit{1, 0}));
  ASSERT_EQ(unreadable.lines.size(), 1u);
  EXPECT_THAT(unreadable.lines[0], StartsWith("{\"type\":\"error\",\"message\":\"failed to read worker request: "));
}

TEST(ProgramEntryTest, WithoutTheExactSwitchTheProgramIsNoWorker) {
  // The application role does not read the worker protocol: it answers nothing.
  const std::string encode = serialize_worker_request(worker_request::EncodeImage{1, "a.png"}) + "\n";
  ProgramRun run = run_program({"--embedding-worker=1"}, encode);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_EQ(run.exit, (ProcessExit{1, 0}));

  ProgramRun bad_argument = run_program({"bad\xff", "--embedding-worker"}, encode);
  EXPECT_TRUE(bad_argument.lines.empty()) << "neither role starts";
  EXPECT_EQ(bad_argument.exit, (ProcessExit{101, 0}));
}

}  // namespace
}  // namespace qv

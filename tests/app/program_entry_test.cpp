// Role selection, and the real program started in each role.
#include "app/program_entry.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "worker/worker_protocol.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace qv::platform;
using namespace qv::worker;
using ::testing::StartsWith;

// The switch must match a whole argument, byte for byte, at any position, including the first. A
// value after "=", other capitals, a missing dash or a leading space all leave the application
// role, and so does an empty list.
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

// Arguments are examined from left to right and the search ends at the switch. In the first list
// the bad text comes at index 1, before the switch, and is an error; in the second the switch is
// at index 1 and the bad text is never reached.
TEST(ProgramEntryTest, AnArgumentThatIsNotUnicodeIsFatalOnlyBeforeTheSwitch) {
  auto before = select_program_role({"/q", "bad\xff", "--embedding-worker"});
  ASSERT_FALSE(before.ok());
  // The byte ff cannot occur in UTF-8, so the message shows the replacement character U+FFFD,
  // whose bytes are ef bf bd, in its place.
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

// Sets (or, with nullopt, unsets) one environment variable of this process,
// which the programs it starts inherit, for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // Copies the old value into a string, because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what was there before. A variable that did not exist is removed again and not left
  // behind with an empty value.
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Problems are recorded as test failures and the run gathered so far is returned, so callers go on
// to their own checks. The input is written in full before any output is read, so it should stay
// small.
ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& input) {
  ProgramRun run;
  auto child = spawn_with_pipes({QV_PROGRAM_PATH, arguments});
  if (!child.ok()) {
    ADD_FAILURE() << child.error();
    return run;
  }
  EXPECT_TRUE(write_to_pipe(child->stdin_pipe().get(), input).ok());
  // Closing the pipe tells the program that its input has ended. A worker would otherwise wait for
  // another request, and the loop below would wait for its output.
  child->stdin_pipe().reset();
  // The line reader gets only the raw descriptor, so this owner has to live as long as the reader
  // does.
  UniqueFd output = child->take_stdout_pipe();
  LineReader lines(output.get());
  // Ends either on a read error or when a read succeeds without a line, which is the end of the
  // output.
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
  // No request to initialize the worker comes first, so the expected answer is an error that
  // carries the request's own number, 4.
  const std::string encode = serialize_worker_request(worker_request::EncodeImage{4, "a.png"}) + "\n";
  ProgramRun normal = run_program({"--log", "--embedding-worker"}, encode);
  EXPECT_EQ(normal.exit, (ProcessExit{0, 0}));
  EXPECT_EQ(normal.lines, (std::vector<std::string>{serialize_worker_response(
                              worker_response::EncodedImage{4, fail("embedding worker has not been initialized")})}));

  // The byte fe is never valid in UTF-8. The worker reports that line and stops with status 1, so
  // the good request behind it gets no answer and there is exactly one line.
  ProgramRun unreadable = run_program({"--embedding-worker"}, "\xfe\n" + encode);
  EXPECT_EQ(unreadable.exit, (ProcessExit{1, 0}));
  ASSERT_EQ(unreadable.lines.size(), 1u);
  EXPECT_THAT(unreadable.lines[0], StartsWith("{\"type\":\"error\",\"message\":\"failed to read worker request: "));
}

TEST(ProgramEntryTest, WithoutTheExactSwitchTheProgramIsNoWorker) {
  // The application role reads no worker protocol: without a display it
  // says so and ends before its set-up, with its data kept in a folder of
  // the test's own.
  qv::testing::TempDir data;
  // Declared after the folder, so the variable is restored before the folder is removed.
  ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
  ScopedEnvironment display("DISPLAY", std::nullopt);
  ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
  const std::string encode = serialize_worker_request(worker_request::EncodeImage{1, "a.png"}) + "\n";
  ProgramRun run = run_program({"--embedding-worker=1"}, encode);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_EQ(run.exit, (ProcessExit{101, 0}));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "ai.zendrith.desktop" / "zendrithai.sqlite3"));

  // The bad argument stands before the switch, so choosing the role already fails.
  ProgramRun bad_argument = run_program({"bad\xff", "--embedding-worker"}, encode);
  EXPECT_TRUE(bad_argument.lines.empty()) << "neither role starts";
  EXPECT_EQ(bad_argument.exit, (ProcessExit{101, 0}));
}

}  // namespace
}  // namespace qv

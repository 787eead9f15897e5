// The command host driven as a child process, as checks and later tests drive
// the whole back end: request lines in, answer lines out, bad lines answered
// without ending the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd_io.h"
#include "platform/process_spawn.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using platform::LineReader;
using platform::ProcessExit;
using platform::spawn_with_pipes;

// Starts the command host as a child process, feeds it request lines and checks its answers and
// exit status. run_host() does one whole session: spawn, write the input, close it, wait for the
// end within this limit, then read the output. The tests cover a long mixed session, a second
// session on the same data folder, start-up failures and the embedding worker role.
constexpr std::chrono::milliseconds kGenerous{30000};

struct HostRun {
  std::vector<std::string> lines;
  ProcessExit exit;
};

// Starts the host with `arguments`, writes `input`, closes its input and
// collects every output line once it has ended.
HostRun run_host(const std::vector<std::string>& arguments, const std::string& input) {
  // On a failed spawn or a host that does not end, the failure is recorded and this comes back
  // without lines, so the caller's own checks still run.
  HostRun run;
  auto child = spawn_with_pipes({QV_COMMAND_HOST_PATH, arguments});
  if (!child.ok()) {
    ADD_FAILURE() << child.error();
    return run;
  }
  EXPECT_TRUE(platform::write_to_pipe(child->stdin_pipe().get(), input).ok());
  // Closing the pipe gives the host its end of input; without it the host would go on waiting for
  // requests and the wait below would run out.
  child->stdin_pipe().reset();
  auto ended = child->wait_for(kGenerous);
  // Two separate outcomes: the wait itself may fail, or it may succeed with no exit because the
  // time ran out.
  if (!ended.ok() || !ended->has_value()) {
    ADD_FAILURE() << "the host did not end";
    (void)child->kill();
    return run;
  }
  run.exit = **ended;
  UniqueFd output = child->take_stdout_pipe();
  // The reader gets the bare descriptor, so the owning handle above must stay alive until the loop
  // is done.
  LineReader lines(output.get());
  for (auto line = lines.next_line(); line.ok() && line->has_value(); line = lines.next_line()) {
    run.lines.push_back(**line);
  }
  return run;
}

// Every request ends in a newline, the last one too, and an empty request becomes a blank line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(CommandHostTest, AnswersEveryLineInOrderAndGoesOnAfterBadInput) {
  testing::TempDir dir;
  // Fifteen requests give fourteen answers, because the blank line gets none. A line that does not
  // parse, or is not an object, is answered with a null id even when an id can be seen in it; the
  // request without a cmd did parse and keeps its id 4.
  const std::vector<std::string> requests = {
      R"({"id":1,"cmd":"errors_list","args":{"limit":5,"offset":10}})",
      R"({"id":2,"cmd":"Errors_list","args":{}})",
      "not json",
      std::string(R"({"id":3,"cmd":"asset_copy_path","args":{"assetId":")") + "\xff\xfe" + "\"}}",
      R"({"id":4})",
      R"([{"id":5,"cmd":"errors_list"}])",
      "",
      R"({"id":"s1","cmd":"search_text","args":{"query":"chair"}})",
      R"({"id":6,"cmd":"indexing_rebuild_selected","args":{"assetIds":["a","a","b"]}})",
      R"({"id":7,"cmd":"errors_list","args":{"limit":18446744073709551616}})",
      R"({"id":8,"cmd":"history_list_recent_searches"})",
      R"({"id":9,"cmd":"asset_copy_path","args":{"assetId":"missing"}})",
      R"({"id":10,"cmd":"app_factory_reset","args":{"options":{}}})",
      R"({"id":11,"cmd":"errors_list","args":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
      R"({"id":12,"cmd":"errors_list","args":{"limit":1}})",
  };
  HostRun run = run_host({(dir.path() / "data").string()}, join_lines(requests));
  EXPECT_EQ(run.exit.code, 0);

  // The search may answer anywhere after its request; everything else in order.
  std::vector<std::string> in_order;
  std::vector<std::string> searches;
  for (const auto& line : run.lines) {
    (line.rfind(R"({"id":"s1")", 0) == 0 ? searches : in_order).push_back(line);
  }
  // The columns can be checked by hand. In the request with id 3 the byte \xff is the 52nd. In the
  // one with id 11, 36 characters come before the brackets, so column 164 is the 128th bracket,
  // which inside the enclosing object is the 129th level.
  EXPECT_EQ(in_order,
            (std::vector<std::string>{
                R"({"id":1,"ok":[]})",
                R"({"id":2,"err":"Command Errors_list not found"})",
                R"({"id":null,"err":"invalid request: invalid literal at line 1 column 2"})",
                R"({"id":null,"err":"invalid request: invalid UTF-8 in string at line 1 column 52"})",
                R"({"id":4,"err":"invalid request: missing field `cmd`"})",
                R"({"id":null,"err":"invalid request: invalid type: sequence, expected a request object"})",
                R"({"id":6,"ok":3})",
                R"({"id":7,"err":"invalid args `limit` for command `errors_list`: invalid type: floating point `18446744073709552000.0`, expected u64"})",
                R"({"id":8,"ok":[]})",
                R"({"id":9,"err":"asset path not found"})",
                R"({"id":10,"err":"invalid args `options` for command `app_factory_reset`: missing field `includeModels`"})",
                R"({"id":null,"err":"invalid request: recursion limit exceeded at line 1 column 164"})",
                R"({"id":12,"ok":[]})",
            }));
  EXPECT_EQ(searches, (std::vector<std::string>{
                          R"({"id":"s1","err":"invalid args `filters` for command `search_text`: command search_text missing required key filters"})"}));
  // The application data lives in the folder named on the command line.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "zendrithai.sqlite3"));
}

// The first session gets no requests, so it answers nothing and still ends with status 0; the
// second must open the folder that the first one left behind.
TEST(CommandHostTest, ASecondSessionFindsTheDataOfTheFirst) {
  testing::TempDir dir;
  const std::string data = (dir.path() / "data").string();
  HostRun first = run_host({data}, "");
  EXPECT_EQ(first.exit.code, 0);
  EXPECT_TRUE(first.lines.empty());
  // The newline is a separate ordinary literal, since a raw string would hold a backslash and an
  // n.
  HostRun second = run_host({data}, R"({"id":1,"cmd":"errors_list","args":{}})" "\n");
  EXPECT_EQ(second.exit.code, 0);
  EXPECT_EQ(second.lines, (std::vector<std::string>{R"({"id":1,"ok":[]})"}));
}

// Status 1 means the data folder could not be used, here because the path is a file. Status 2
// means a wrong number of arguments: none, or two where one is expected.
TEST(CommandHostTest, StartUpFailuresAndUsageEndTheHostWithTheirStatus) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a-file", "not a folder");
  EXPECT_EQ(run_host({(dir.path() / "a-file").string()}, "").exit.code, 1);
  EXPECT_EQ(run_host({}, "").exit.code, 2);
  EXPECT_EQ(run_host({"a", "b"}, "").exit.code, 2);
}

TEST(CommandHostTest, TakesTheEmbeddingWorkerRoleLikeTheRealProgram) {
  // The application starts its embedding workers from its own executable; in
  // the host that is the host. With no request the worker loop ends cleanly.
  HostRun run = run_host({"--embedding-worker"}, "");
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace qv

// quorvel_command_host: the command host program (command_host.h) over
// standard input and output, for tests and checks of the whole back end.
//
//   quorvel_command_host <application data folder>
//
// Like the real program it first selects its role, so the embedding workers
// that the application starts from its own executable work here too. Then it
// opens the application data in the given folder, reads request lines until
// the end of its input, waits for the searches still running to answer, and
// exits 0. Start-up failures go to standard error with exit status 1; a wrong
// command line prints the usage with status 2.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/blocking_pool.h"
#include "app/dispatcher.h"
#include "app/program_entry.h"
#include "catalogue/startup.h"
#include "embedding/download/download_control.h"
#include "indexing/run_controls.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"
#include "platform/processors.h"
#include "state/app_state.h"
#include "state/registered_database_status.h"
#include "support/command_host/command_host.h"

namespace {

constexpr int kStartupFailed = 1;
constexpr int kUsage = 2;

int run_host(const std::string& data_dir) {
  qv::testing::OutputLines out([](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    // A reader that went away loses the rest; the host still drains its input.
    (void)qv::platform::write_to_pipe(1, text);
  });

  // The state objects, registered before the start-up as the shell does.
  qv::app::CommandContext context;
  context.state = std::make_shared<qv::state::AppState>();
  context.database_status = std::make_shared<qv::state::RegisteredDatabaseStatus>();
  context.indexing_control = std::make_shared<qv::indexing::IndexingControl>();
  context.embedding_control = std::make_shared<qv::indexing::EmbeddingControl>();
  context.download_control = std::make_shared<qv::download::ModelDownloadControl>();
  context.app = std::make_shared<qv::testing::HostEventSink>(out);

  auto database = qv::catalogue::open_catalogue(data_dir);
  if (!database.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", database.error().c_str());
    return kStartupFailed;
  }
  if (auto registered = context.database_status->register_status(std::move(database).value()); !registered.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", registered.error().c_str());
    return kStartupFailed;
  }

  // The searches' shared parts, as the application owns them.
  context.search = std::make_shared<qv::app::SearchServices>();
  context.search->runners = std::make_shared<qv::embedding::RunnerCache>();
  context.search->vector_store = std::make_shared<qv::vectors::VectorStore>(
      context.database_status->get().value()->vector_store_dir);
  context.search->activity = std::make_shared<qv::indexing::SearchActivity>();

  auto pool = std::make_unique<qv::app::BlockingPool>(
      qv::app::default_blocking_pool_size(qv::platform::available_processors().value_or(2)));
  qv::app::Dispatcher dispatcher(qv::app::CommandTable::standard(), context, *pool);
  qv::testing::CommandHost host(dispatcher, out);

  qv::platform::LineReader input(0);
  for (;;) {
    auto line = input.next_line();
    if (!line.ok()) {
      std::fprintf(stderr, "reading standard input failed: %s\n", line.error().c_str());
      break;
    }
    if (!line.value()) break;
    host.handle_line(*line.value());
  }
  // Let every search still running answer through `host` before it goes.
  pool.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto role = qv::select_program_role(arguments);
  if (!role.ok()) {
    std::fprintf(stderr, "%s\n", role.error().c_str());
    return kUsage;
  }
  if (*role == qv::ProgramRole::kEmbeddingWorker) return qv::enter_embedding_worker();
  if (arguments.size() != 2) {
    std::fprintf(stderr, "usage: quorvel_command_host <application data folder>\n");
    return kUsage;
  }
  qv::platform::ignore_sigpipe();
  return run_host(arguments[1]);
}

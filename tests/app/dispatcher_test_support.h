// Test helpers for the dispatcher: a dispatcher over a fresh catalogue, and a
// collector of answers that tests wait on with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/blocking_pool.h"
#include "app/dispatcher.h"
#include "catalogue/catalogue_test_support.h"

namespace qv::testing {

// "ok:<json>" or "err:<text>".
inline std::string render_answer(const Result<std::string>& answer) {
  return answer.ok() ? "ok:" + answer.value() : "err:" + answer.error();
}

// Collects the answers of numbered requests in the order they arrive.
class AnswerLog {
 public:
  app::CommandResponder responder(int id) {
    return [this, id](Result<std::string> answer) {
      std::lock_guard lock(mutex_);
      if (answers_.count(id) != 0) ADD_FAILURE() << "request " << id << " answered twice";
      answers_[id] = render_answer(answer);
      order_.push_back(id);
      changed_.notify_all();
    };
  }

  // The answer of request `id`, waiting up to 20 s; "(no answer)" on time-out.
  std::string wait(int id) {
    std::unique_lock lock(mutex_);
    bool arrived = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.count(id) != 0; });
    return arrived ? answers_[id] : "(no answer)";
  }

  bool answered(int id) {
    std::lock_guard lock(mutex_);
    return answers_.count(id) != 0;
  }

  std::vector<int> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::string> answers_;
  std::vector<int> order_;
};

// A dispatcher over a freshly started catalogue. Only the database status is
// registered unless a test registers more.
class DispatcherFixture : public ::testing::Test {
 protected:
  app::CommandContext database_only_context() const {
    app::CommandContext context;
    context.database_status = std::make_shared<state::RegisteredDatabaseStatus>();
    EXPECT_TRUE(context.database_status->register_status(catalogue_.status()).ok());
    return context;
  }

  app::Dispatcher& dispatcher() {
    if (!dispatcher_) {
      dispatcher_ = std::make_unique<app::Dispatcher>(table_, database_only_context(), pool_);
    }
    return *dispatcher_;
  }

  // Sends one command and waits for its answer.
  std::string call(const std::string& name, const std::string& arguments) {
    int id = next_id_++;
    dispatcher().handle_command(name, arguments, log_.responder(id));
    return log_.wait(id);
  }

  FreshCatalogue catalogue_;
  app::CommandTable table_ = app::CommandTable::standard();
  AnswerLog log_;
  int next_id_ = 1;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  // Last, so it is destroyed first: its draining tasks answer into log_.
  app::BlockingPool pool_{2};
};

}  // namespace qv::testing

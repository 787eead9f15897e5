/*
 * Checks that a responder delivers one answer whether it succeeds, fails or is dropped unanswered,
 * and that the duty to answer moves along with it.
 */
#include "shell/command_handler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::shell {
namespace {

struct Answers {
  std::vector<std::string> texts;
  Responder::Deliver deliver() {
    return [this](Result<std::string> answer) { texts.push_back(answer.ok() ? "ok:" + *answer : "err:" + answer.error()); };
  }
};

TEST(Responder, AnswersOnceAndNeverLeavesThePageWaiting) {
  Answers answers;
  {
    Responder responder(answers.deliver());
    responder.succeed("[1]");
    responder.fail_with("late");  // ignored
    EXPECT_TRUE(responder.answered());
  }
  { Responder dropped(answers.deliver()); }
  {
    Responder moved_from(answers.deliver());
    // The emptied moved_from must stay silent when the block ends. join() finishes the delivery
    // before the texts are read, so they need no lock.
    Responder target = std::move(moved_from);
    std::thread([r = std::move(target)]() mutable { r.fail_with("from a pool thread"); }).join();
  }
  EXPECT_EQ(answers.texts,
            (std::vector<std::string>{"ok:[1]", "err:command ended without an answer", "err:from a pool thread"}));
}

}  // namespace
}  // namespace qv::shell

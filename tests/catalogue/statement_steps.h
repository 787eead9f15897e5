// How much work an operation makes SQLite do, counted instead of timed:
// StepCounter adds up the virtual-machine steps (SQLITE_STMTSTATUS_VM_STEP)
// of every statement run on a catalogue connection opened while it lives,
// the full-text modules' own statements included. A page that reads only
// its own rows costs about the same number of steps however large the
// catalogue or however deep the page; one that passes every earlier row
// costs steps in proportion to them.
//
// One trace callback per connection: a connection opened while a
// StatementRecorder (query_plan_check.h) also lives reports to only one.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace qv::testing {

class StepCounter {
 public:
  StepCounter() {
    steps() = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~StepCounter() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  StepCounter(const StepCounter&) = delete;
  StepCounter& operator=(const StepCounter&) = delete;

  // The steps since the last call (or since the counter was made).
  std::uint64_t take() { return steps().exchange(0); }

 private:
  static std::atomic<std::uint64_t>& steps() {
    static std::atomic<std::uint64_t> count{0};
    return count;
  }
  // A run ends (reset, finalised or done): its steps, read and cleared so
  // that a kept statement's next run counts from zero.
  static int on_trace(unsigned type, void*, void* statement, void*) {
    if (type == SQLITE_TRACE_PROFILE) {
      steps() += static_cast<std::uint64_t>(
          sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1));
    }
    return 0;
  }
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &on_trace, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace qv::testing

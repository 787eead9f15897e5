// Query-plan checks for statements that must stay linear in the size of the
// library whatever table statistics the catalogue holds (a fresh catalogue
// has none, and SQLite then guesses that any equality narrows a table a lot;
// planner_statistics.h loads the other kinds).
//
// StatementRecorder collects the text of every statement that any catalogue
// connection opened while it lives runs (triggers' statements aside), so a
// test drives the real operation and checks the plans of what it ran.
// per_row_searches names each plan step that searches an index by columns
// that hold few distinct values (is_current, status, ...) once for every row
// of an outer loop: the shape that turns a count into N x M work; and, in a
// statement run once per file, each pass over a table that grows with the
// library.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue_test_support.h"
#include "planner_statistics.h"

namespace qv::testing {

class StatementRecorder {
 public:
  StatementRecorder() {
    clear();
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~StatementRecorder() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  // Forgets what ran so far (a set-up's statements).
  void clear() {
    std::lock_guard lock(mutex());
    runs().clear();
  }

  // The distinct statement texts run so far, sorted.
  std::vector<std::string> statements() const { return statements_run_at_least(1); }

  // Those run `times` times or more (each run counted once, however many
  // rows it stepped through): the statements an operation repeats per file
  // when it handled `times` files.
  std::vector<std::string> statements_run_at_least(int times) const {
    std::lock_guard lock(mutex());
    std::vector<std::string> found;
    for (const auto& [sql, count] : runs()) {
      if (count >= times) found.push_back(sql);
    }
    return found;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, int>& runs() {
    static std::map<std::string, int> r;
    return r;
  }
  // Statements that read or write rows; schema changes, pragmas, transaction
  // control and the full-text modules' own statements on their shadow tables
  // (named 'main'....) are left out.
  static bool is_query(std::string_view sql) {
    for (std::string_view verb : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
      if (sql.substr(0, verb.size()) == verb) return sql.find("'main'.") == std::string_view::npos;
    }
    return false;
  }
  // Called when a statement starts, and again with a comment ("-- TRIGGER
  // ...") for each trigger it fires, which is not another run.
  static int on_trace(unsigned, void*, void* statement, void* text) {
    if (text != nullptr && std::string_view(static_cast<const char*>(text)).substr(0, 2) == "--") return 0;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr && is_query(sql)) {
      std::lock_guard lock(mutex());
      ++runs()[sql];
    }
    return 0;
  }
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_trace, nullptr);
    return SQLITE_OK;
  }
};

// Columns that hold a handful of distinct values in any library.
inline bool is_low_selectivity(const std::string& column) {
  static const std::set<std::string> kColumns = {"is_current", "status", "library_id", "job_type",
                                                 "stage",      "modality", "error_kind"};
  return kColumns.count(column) > 0;
}

// The columns of a plan step's "(a=? AND b>?)" constraint list.
inline std::vector<std::string> constraint_columns(const std::string& detail) {
  std::vector<std::string> columns;
  const auto open = detail.rfind('(');
  const auto close = detail.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return columns;
  std::string list = detail.substr(open + 1, close - open - 1);
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(" AND ", at);
    if (end == std::string::npos) end = list.size();
    const std::string term = list.substr(at, end - at);
    columns.push_back(term.substr(0, term.find_first_of("=<>")));
    at = end + 5;
  }
  return columns;
}

// The details of the plan of `sql` on `conn`, in order; a statement that
// cannot be prepared fails the test.
inline std::vector<std::string> plan_details(catalogue::Connection& conn, const std::string& sql) {
  std::vector<std::string> details;
  sqlite3_stmt* plan = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(conn.handle()) << " in: " << sql;
  }
  while (plan != nullptr && sqlite3_step(plan) == SQLITE_ROW) {
    details.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
  }
  sqlite3_finalize(plan);
  return details;
}

enum class RunsPer { kCall, kFile };

// The plan steps of `sql` that run once per row of an outer loop (or, for a
// statement run once per file, at all) and search by low-selectivity columns
// only, and for a statement run once per file every pass over a table that
// grows with the library, each as "<plan step> in: <statement>". A statement
// that cannot be prepared is reported too.
inline std::vector<std::string> per_row_searches(catalogue::Connection& conn, const std::string& sql,
                                                 RunsPer runs = RunsPer::kCall) {
  struct Step {
    int id, parent;
    std::string detail;
  };
  std::vector<Step> steps;
  sqlite3_stmt* plan = nullptr;
  const std::string text = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(conn.handle(), text.c_str(), -1, &plan, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(conn.handle());
    sqlite3_finalize(plan);
    return {"cannot prepare (" + message + "): " + sql};
  }
  while (sqlite3_step(plan) == SQLITE_ROW) {
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    steps.push_back({sqlite3_column_int(plan, 0), sqlite3_column_int(plan, 1), detail ? detail : ""});
  }
  sqlite3_finalize(plan);

  std::map<int, const Step*> by_id;
  for (const Step& step : steps) by_id[step.id] = &step;
  auto is_loop = [](const Step& step) {
    return step.detail.rfind("SCAN ", 0) == 0 || step.detail.rfind("SEARCH ", 0) == 0;
  };
  // The libraries are a handful of rows: a loop over them, or a correlated
  // subquery run once per library, repeats a handful of times.
  auto table_of = [](const Step& step) {
    const auto from = step.detail.find(' ') + 1;
    return step.detail.substr(from, step.detail.find(' ', from) - from);
  };
  auto is_libraries = [&](const Step& step) {
    const std::string table = table_of(step);
    return table == "lib" || table == "libraries";
  };
  // A search of a primary key by equality finds at most one row per outer
  // row: it does not multiply what follows.
  auto is_key_lookup = [](const Step& step) {
    if (step.detail.rfind("SEARCH ", 0) != 0) return false;
    const bool key = step.detail.find(" sqlite_autoindex_") != std::string::npos ||
                     step.detail.find("INTEGER PRIMARY KEY") != std::string::npos;
    return key && step.detail.find_first_of("<>") == std::string::npos;
  };
  // A table that grows with the library: not the libraries, the schema or
  // the scan's batch of held files (a few hundred rows at most).
  auto grows_with_library = [&](const Step& step) {
    const std::string table = table_of(step);
    return !is_libraries(step) && table.rfind("(", 0) != 0 && table != "sqlite_master" &&
           table != "sqlite_schema" && table != "temp.scan_file_batch" && table != "scan_file_batch";
  };
  // A pass over a whole table or index. A virtual table is passed over when
  // its index string names no constraint ("INDEX 0:" where a rowid
  // look-up says "INDEX 0:=").
  auto is_full_pass = [](const Step& step) {
    if (step.detail.rfind("SCAN ", 0) != 0) return false;
    const auto virtual_table = step.detail.find(" VIRTUAL TABLE INDEX ");
    if (virtual_table == std::string::npos) return true;
    const auto colon = step.detail.find(':', virtual_table);
    return colon == std::string::npos || colon + 1 == step.detail.size();
  };
  // A step repeats per outer row when an earlier loop over rows (not the
  // libraries) shares its parent, or when it sits below a repeating step or
  // below a correlated subquery whose query loops over rows.
  std::map<int, bool> repeats;
  std::map<int, bool> row_loop_under;
  std::vector<std::string> found;
  for (const Step& step : steps) {
    bool nested = runs == RunsPer::kFile;
    for (int up = step.parent; up != 0 && by_id.count(up); up = by_id[up]->parent) {
      const Step& above = *by_id[up];
      if (repeats[up]) nested = true;
      if (above.detail.find("CORRELATED") != std::string::npos && row_loop_under[above.parent]) nested = true;
    }
    if (is_loop(step)) {
      if (row_loop_under[step.parent]) nested = true;
      if (!is_libraries(step) && !is_key_lookup(step)) row_loop_under[step.parent] = true;
    }
    repeats[step.id] = nested && is_loop(step);
    if (!nested) continue;
    // Once per file, a pass over every asset (or location, or job) makes a
    // scan of N new files read N x N rows.
    if (runs == RunsPer::kFile && is_full_pass(step) && grows_with_library(step)) {
      found.push_back(step.detail + " in: " + sql);
      continue;
    }
    // A whole-table pass per outer row; the libraries are a handful of rows.
    // (Only for reads: the plan of a write also lists its foreign-key checks
    // as scans, which run only when a parent key changes.)
    if (step.detail.rfind("SCAN ", 0) == 0 && runs == RunsPer::kCall && sql.rfind("SELECT", 0) == 0) {
      if (is_full_pass(step) && !is_libraries(step) && table_of(step).rfind("(", 0) != 0) {
        found.push_back(step.detail + " in: " + sql);
      }
      continue;
    }
    if (step.detail.rfind("SEARCH ", 0) != 0) continue;
    if (step.detail.find("AUTOMATIC") != std::string::npos) continue;
    if (is_libraries(step)) continue;
    const auto columns = constraint_columns(step.detail);
    if (!columns.empty() && std::all_of(columns.begin(), columns.end(), is_low_selectivity)) {
      found.push_back(step.detail + " in: " + sql);
    }
  }
  return found;
}

// The statements of every trigger of `conn`'s catalogue, with each new.x and
// old.x a parameter: SQLite runs them once per row written, and the plan of
// the writing statement leaves them out.
inline std::vector<std::string> trigger_statements(catalogue::Connection& conn) {
  std::vector<std::string> statements;
  auto triggers = catalogue::query_rows(conn, "SELECT sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name",
                                        {}, [](catalogue::Row& row) { return row.get<std::string>(0); });
  if (!triggers.ok()) {
    ADD_FAILURE() << triggers.error();
    return statements;
  }
  const std::regex row_value(R"(\b(new|old)\.\w+)");
  for (const std::string& sql : *triggers) {
    const auto begin = sql.find("BEGIN");
    const auto end = sql.rfind("END");
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
      ADD_FAILURE() << "no body in: " << sql;
      continue;
    }
    std::stringstream body(std::regex_replace(sql.substr(begin + 5, end - begin - 5), row_value, "?"));
    std::string statement;
    while (std::getline(body, statement, ';')) {
      const auto first = statement.find_first_not_of(" \n");
      if (first != std::string::npos) statements.push_back(statement.substr(first));
    }
  }
  return statements;
}

// Adds what `recorder` saw to `per_file` when it ran at least `files` times,
// once for each file of an operation over that many files, else to
// `per_call` (once per call, piece or batch).
inline void split_by_runs(const StatementRecorder& recorder, int files, std::vector<std::string>& per_file,
                          std::vector<std::string>& per_call) {
  const std::vector<std::string> repeated = recorder.statements_run_at_least(files);
  for (const std::string& sql : recorder.statements()) {
    const bool once_per_file = std::find(repeated.begin(), repeated.end(), sql) != repeated.end();
    (once_per_file ? per_file : per_call).push_back(sql);
  }
}

// True when one of `statements` holds `part`.
inline bool any_holds(const std::vector<std::string>& statements, const std::string& part) {
  return std::any_of(statements.begin(), statements.end(),
                     [&](const std::string& sql) { return sql.find(part) != std::string::npos; });
}

// Fails the test for each bad plan (per_row_searches) among `per_file`, the
// statements an operation runs once per file, and `per_call`, planned under
// every kind of statistics (planner_statistics.h) on a connection to
// `catalogue` opened after each kind was loaded. `ready` readies that
// connection (the temporary tables a statement names). The catalogue keeps
// the last kind's statistics.
inline void expect_linear_plans_under_every_statistics(
    const FreshCatalogue& catalogue, const std::vector<std::string>& per_file, const std::vector<std::string>& per_call,
    const std::function<void(catalogue::Connection&)>& ready = {},
    std::span<const PlannerStatistics> kinds = kEveryPlannerStatistics) {
  auto loader = catalogue.connect();
  for (PlannerStatistics kind : kinds) {
    ASSERT_NO_FATAL_FAILURE(load_planner_statistics(loader, kind));
    auto planned = catalogue.connect();
    if (ready) ready(planned);
    for (const std::string& sql : per_file) {
      for (const std::string& bad : per_row_searches(planned, sql, RunsPer::kFile)) {
        ADD_FAILURE() << describe(kind) << ", once per file: " << bad;
      }
    }
    for (const std::string& sql : per_call) {
      for (const std::string& bad : per_row_searches(planned, sql)) ADD_FAILURE() << describe(kind) << ": " << bad;
    }
  }
}

}  // namespace qv::testing

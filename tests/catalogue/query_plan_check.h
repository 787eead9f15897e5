// Query-plan checks for statements that must stay linear in the size of the
// library on a catalogue without table statistics (a fresh catalogue has
// none, and SQLite then guesses that any equality narrows a table a lot).
//
// StatementRecorder collects the text of every statement that any catalogue
// connection opened while it lives runs (triggers' statements aside), so a
// test drives the real operation and checks the plans of what it ran.
// per_row_searches names each plan step that searches an index by columns
// that hold few distinct values (is_current, status, ...) once for every row
// of an outer loop: the shape that turns a count into N x M work.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/query.h"

namespace qv::testing {

class StatementRecorder {
 public:
  StatementRecorder() {
    {
      std::lock_guard lock(mutex());
      texts().clear();
    }
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~StatementRecorder() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  // The distinct statement texts run so far, sorted.
  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex());
    return {texts().begin(), texts().end()};
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& texts() {
    static std::set<std::string> t;
    return t;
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
  static int on_trace(unsigned, void*, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr && is_query(sql)) {
      std::lock_guard lock(mutex());
      texts().insert(sql);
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
// only, each as "<plan step> in: <statement>". A statement that cannot be
// prepared is reported too.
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
    // A whole-table pass per outer row; the libraries are a handful of rows.
    // (Only for reads: the plan of a write also lists its foreign-key checks
    // as scans, which run only when a parent key changes.)
    if (step.detail.rfind("SCAN ", 0) == 0 && runs == RunsPer::kCall && sql.rfind("SELECT", 0) == 0) {
      if (!is_libraries(step) && table_of(step).rfind("(", 0) != 0) found.push_back(step.detail + " in: " + sql);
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

}  // namespace qv::testing

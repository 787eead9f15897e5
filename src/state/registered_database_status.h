// The data locations (`DatabaseStatus`) as the commands and threads reach
// them: registered once by the start-up set-up, after the catalogue was
// opened, and read unchanged for the rest of the process. Before the
// registration no command runs (the set-up runs before the shell handles any
// command), so a read that finds nothing is a programming error and answers a
// plain failure instead of crashing.
//
// Thread safety: register_status and get may be called from any thread; the
// registered status itself is immutable and shared.
#pragma once

#include <memory>
#include <mutex>

#include "core/records/database_status.h"
#include "core/result.h"

namespace qv::state {

inline constexpr const char* kDatabaseStatusNotRegistered = "database status is not registered";
inline constexpr const char* kDatabaseStatusAlreadyRegistered = "database status is already registered";

class RegisteredDatabaseStatus {
 public:
  RegisteredDatabaseStatus() = default;
  RegisteredDatabaseStatus(const RegisteredDatabaseStatus&) = delete;
  RegisteredDatabaseStatus& operator=(const RegisteredDatabaseStatus&) = delete;

  // Stores `status` for the life of this object. A second registration fails
  // with kDatabaseStatusAlreadyRegistered and keeps the first one.
  Status register_status(DatabaseStatus status);

  // The registered status, or kDatabaseStatusNotRegistered before the
  // registration. The pointer stays valid after this object is gone.
  Result<std::shared_ptr<const DatabaseStatus>> get() const;

  bool is_registered() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DatabaseStatus> status_;  // guarded by mutex_; set once
};

// An independent copy of the locations and the migration list, for work that
// leaves the command's thread (the searches' blocking work, background threads).
DatabaseStatus clone_database_status(const DatabaseStatus& status);

}  // namespace qv::state

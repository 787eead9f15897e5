// The once-registered data locations; see registered_database_status.h.
#include "state/registered_database_status.h"

#include <utility>

namespace qv::state {

Status RegisteredDatabaseStatus::register_status(DatabaseStatus status) {
  // Built before the lock is taken, so the allocation and move do not hold up readers.
  auto shared = std::make_shared<const DatabaseStatus>(std::move(status));
  std::lock_guard<std::mutex> lock(mutex_);
  // The check and the store share one lock, so of two racing registrations exactly one wins.
  if (status_) return fail(kDatabaseStatusAlreadyRegistered);
  status_ = std::move(shared);
  return {};
}

Result<std::shared_ptr<const DatabaseStatus>> RegisteredDatabaseStatus::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!status_) return fail(kDatabaseStatusNotRegistered);
  // Copies only the pointer; callers read the const status without the lock.
  return status_;
}

bool RegisteredDatabaseStatus::is_registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_ != nullptr;
}

DatabaseStatus clone_database_status(const DatabaseStatus& status) { return status; }

}  // namespace qv::state

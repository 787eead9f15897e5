// Noting the catalogue's lock waits; see lock_waits.h.
#include "catalogue/lock_waits.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace qv::catalogue {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_lock_waits{0};
std::atomic<Clock::rep> g_lock_waiters_wake{Clock::time_point::min().time_since_epoch().count()};
sqlite3_vfs* g_platform_vfs = nullptr;
sqlite3_vfs g_noting_vfs{};

// SQLite sleeps through its VFS only while it waits for a lock, so each
// sleep is one pause of a waiting connection. Noted before it sleeps.
int noting_vfs_sleep(sqlite3_vfs*, int microseconds) {
  g_lock_waits.fetch_add(1, std::memory_order_relaxed);
  const Clock::rep wake = (Clock::now() + std::chrono::microseconds(microseconds)).time_since_epoch().count();
  Clock::rep latest = g_lock_waiters_wake.load(std::memory_order_relaxed);
  while (latest < wake && !g_lock_waiters_wake.compare_exchange_weak(latest, wake, std::memory_order_relaxed)) {
  }
  return g_platform_vfs->xSleep(g_platform_vfs, microseconds);
}

}  // namespace

bool count_lock_waits() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    g_platform_vfs = sqlite3_vfs_find(nullptr);
    if (g_platform_vfs == nullptr || g_platform_vfs->xSleep == nullptr) return;
    // The platform layer's methods find what they share through its app
    // data, which the copy keeps, so the copy works on the same files and
    // locks as the original.
    g_noting_vfs = *g_platform_vfs;
    g_noting_vfs.pNext = nullptr;
    g_noting_vfs.zName = "quorvel-noted-waits";
    g_noting_vfs.xSleep = noting_vfs_sleep;
    installed = sqlite3_vfs_register(&g_noting_vfs, /*makeDflt=*/1) == SQLITE_OK;
  });
  return installed;
}

std::uint64_t lock_waits() { return g_lock_waits.load(std::memory_order_relaxed); }

Clock::time_point lock_waiters_wake_at() {
  return Clock::time_point(Clock::duration(g_lock_waiters_wake.load(std::memory_order_relaxed)));
}

}  // namespace qv::catalogue

// Whether a connection is waiting for one of the catalogue's locks: SQLite
// waits for a lock another connection holds by sleeping between tries (its
// busy wait, or a reader retrying), and every such sleep of every connection
// of this process is noted here. A long writer that releases the write lock
// between short pieces asks after each piece whether anyone is asleep
// waiting: if so it leaves the lock free until that sleeper wakes (and takes
// the lock); if not it goes straight on.
//
// How: every connection opened through connection.h uses a file-system layer
// (SQLite's VFS) that is the platform's default one with its sleep noted; it
// is made the process's default the first time a connection is opened, so
// connections opened directly with SQLite after that are noted too. Waits in
// other processes are not seen.
//
// Thread rule: any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::catalogue {

// Makes the noting layer SQLite's default, once per process; later calls do
// nothing. Returns false when SQLite has no default layer to wrap (then
// nothing is noted: lock_waits stays 0 and lock_waiters_wake_at in the past).
bool count_lock_waits();

// Sleeps taken so far, by every connection of the process, waiting for a lock.
std::uint64_t lock_waits();

// When the latest-ending of those sleeps ends (steady clock): later than now
// while a connection is asleep waiting for a lock.
std::chrono::steady_clock::time_point lock_waiters_wake_at();

}  // namespace qv::catalogue

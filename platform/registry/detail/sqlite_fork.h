// SQLite in a child forked without exec. The child never uses a connection of its
// parent's (the registry store makes its own, fork_guard.h), but SQLite keeps one record
// per database file in a process, found by the file's device and inode, with the locks
// its connections hold on the file and its shared index: the child's copy still counts
// the parent's connections' locks, which the child does not hold (the kernel's POSIX
// locks are the process's, and a child has none), so a connection of the child would
// skip the kernel's locks it thinks its process has (reading without its read lock,
// the database without its shared lock, the writer's lock refused for good by a
// connection that will never let go of it). In a forked child the unix VFS is shown
// each file's device with the child's fork generation mixed in: its connections meet
// records of their own, made afresh, and take every lock themselves. SQLite's own
// process-wide mutexes are taken around every fork.
#pragma once

namespace kvn::platform::detail {

// Once per process, before its first connection: safe to call from every open.
void guard_sqlite_across_forks();

}  // namespace kvn::platform::detail

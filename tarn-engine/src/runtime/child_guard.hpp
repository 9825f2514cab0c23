// The guard of the engine's child process groups: a small process that stops
// every group the engine started and has not reaped yet once the engine is
// gone, however it went (SIGKILL included). A child's parent-death signal
// reaches only the child itself; what it started in turn (git's hooks, the
// commands of a shell) stays in the child's group and is reached only here.
//
// The guard learns of the engine's death from the end of a socket that only
// the engine (and a child before its exec) holds, so it does not depend on
// which thread started a child. A child enrolls its own group before it
// execs, so no program of it runs unenrolled; the engine releases a group
// before it reaps the leader, after which the number may be reused. The guard
// sends SIGTERM (git removes its lock files), then SIGKILL to what is left
// 2 seconds later. A process that left its group (setsid) is out of reach.
#pragma once
#include <sys/types.h>

namespace tarn_engine::runtime {

// Starts the guard unless it runs (again, if it died). The guard is a fork
// without exec that keeps the pages the engine had then: call this early,
// while the engine is small. Children started later start it on demand.
void start_child_guard();

// The descriptor a forked child enrolls through (close-on-exec); -1 when no
// guard could be started. Starts the guard when needed.
int child_guard_fd();

// In a forked child before exec, with only async-signal-safe calls: enrolls
// the group the calling process leads.
void enroll_own_group(int guard_fd);

// Before the leader of `group` is reaped (once it was stopped or has ended):
// the guard forgets the group.
void release_group(pid_t group);

}  // namespace tarn_engine::runtime

// Holding a tree of processes still: a process and every descendant (for a
// sandbox's outer process, everything in its process namespace, whose
// orphans go to the namespace's first process) stopped with SIGSTOP and
// later continued, so that nothing of it runs while the engine reads what it
// writes. A process stopped this way is never inside a write to a regular
// file: the signal takes effect only once the call returned. One waiting for
// its vfork child (posix_spawn, a subprocess) stops only when the child has
// exec'd; it is held by holding that child, in whose stead it waits.
//
// Where the tree has a cgroup v2 of its own, holding nothing else, whose
// freeze file the engine may write (a delegated one), the cgroup freezer holds
// it instead of signals.
//
// A listed process may end and its pid be taken by another before it is
// signalled, so signals go only through a pidfd that was checked to be the
// listed process (its start time), never to a bare pid.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn_engine::platform {

// A process as a listing found it: the pid and when it started (clock ticks
// after boot), which together tell it from a later process with that pid.
struct ListedProcess {
  pid_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const ListedProcess&) const = default;
};

// `root` and its descendants as /proc shows them now, by pid; empty when
// `root` is gone.
std::vector<ListedProcess> process_tree(pid_t root);

// Sends `sig` to each listed process that is still the one listed: through a
// pidfd opened first and then checked against the listed start time, so a
// process that has since taken a listed pid is left alone. How many were
// signalled.
std::size_t signal_listed(const std::vector<ListedProcess>& processes, int sig);

// Stops `root` and every descendant, looking again until two looks in a row
// find the same processes, all stopped or waiting on a stopped vfork child
// (one that forked or was continued before it stopped shows in the next look). False, with the tree
// continued, when that did not happen within a few seconds. Blocks: for the blocking pool.
bool stop_tree(pid_t root);

// Continues `root` and every descendant.
void continue_tree(pid_t root);

}  // namespace tarn_engine::platform

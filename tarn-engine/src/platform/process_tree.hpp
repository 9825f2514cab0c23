// Holding a tree of processes still: a process and every descendant (for a
// sandbox's outer process, everything in its process namespace, whose
// orphans go to the namespace's first process) stopped with SIGSTOP and
// later continued, so that nothing of it runs while the engine reads what it
// writes. A process stopped this way is never inside a write to a regular
// file: the signal takes effect only once the call returned.
#pragma once
#include <sys/types.h>

#include <vector>

namespace tarn_engine::platform {

// `root` and its descendants as /proc shows them now; empty when `root` is gone.
std::vector<pid_t> process_tree(pid_t root);

// Stops `root` and every descendant, looking again until two looks in a row
// find the same processes, all stopped (one that forked or was continued
// before it stopped shows in the next look). False, with the tree continued,
// when that did not happen within a few seconds. Blocks: for the blocking pool.
bool stop_tree(pid_t root);

// Continues `root` and every descendant.
void continue_tree(pid_t root);

}  // namespace tarn_engine::platform

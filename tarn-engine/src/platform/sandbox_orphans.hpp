// Sandboxes a killed engine left running. bwrap's --die-with-parent has a
// window at start: when the engine dies after bwrap forked its inner process
// but before that process armed its own parent-death signal, the outer bwrap
// is killed and the inner one, with the command, runs on under init.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tarn_engine::platform {

// A whole small /proc file, read with plain calls: a process that ends
// mid-read gives ESRCH, which a stream would throw. Empty when it is gone.
std::string read_proc_file(const std::string& path);
// A process's command line, its arguments joined by NUL bytes; empty when
// the process is gone, even one that ends mid-read.
std::string process_cmdline(pid_t pid);

// Kills every bwrap whose arguments name a path under `base` (and its
// process group); the number of sandboxes killed. `base` must be the
// engine's own scratch folder, which no other engine's sandbox names.
int kill_sandboxes_under(const std::filesystem::path& base);

}  // namespace tarn_engine::platform

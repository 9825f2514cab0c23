// Where the build put things the tests read: the built tarn-core and the
// source tree (nothing outside it). Only build_paths.cpp is compiled with
// these absolute paths, so every other test file compiles the same in any
// checkout and a fresh clone's build reuses the cached objects.
#pragma once
#include <filesystem>
#include <string>

namespace tarn_test {

// The root of the source tree (the folder holding CMakeLists.txt).
std::filesystem::path source_dir();
// The file the suite's Docker daemon fixture writes its folder into.
std::string dockerd_state_file();
// A library that, preloaded into tarn-core, logs which thread opens the
// time-zone folder ("zone folder opened on the main thread" or "... on
// another thread"), and looks up and starts a program named
// "tarn-probe-server" ("program looked up on …", "program started on …").
std::string thread_probe_library();

}  // namespace tarn_test

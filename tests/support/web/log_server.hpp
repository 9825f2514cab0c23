// A Python test server (tests/support/web/) as a child process: it prints
// its port on its first line, keeps serving while its standard input stays
// open, and writes one JSON object per request it saw to a log file.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"

extern char** environ;

namespace tarn_test {

// Starts `program` (python3, node) on the script at `path` with `args`, its
// standard input and output on pipes whose other ends come back in `in` and
// `out`.
inline pid_t spawn_script(const std::string& program, const std::string& path, std::vector<std::string> args,
                          int& in, int& out) {
  int to[2], from[2];
  EXPECT_EQ(::pipe(to), 0);
  EXPECT_EQ(::pipe(from), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  posix_spawn_file_actions_addclose(&actions, to[1]);
  posix_spawn_file_actions_addclose(&actions, from[0]);
  args.insert(args.begin(), {program, path});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  in = to[1];
  out = from[0];
  return pid;
}

// python3 on a script of tests/support/web.
inline pid_t spawn_web_script(const std::string& script, std::vector<std::string> args, int& in, int& out) {
  return spawn_script("python3", (source_dir() / "tests/support/web" / script).string(), std::move(args), in,
                      out);
}

class LogServer {
 public:
  // `script` is a file of tests/support/web; `args` follow it. With
  // `terminate`, the server is also sent SIGTERM when the value ends.
  LogServer(const std::string& script, std::vector<std::string> args, std::filesystem::path log,
            bool terminate)
      : LogServer("python3", (source_dir() / "tests/support/web" / script).string(), std::move(args),
                  std::move(log), terminate) {}
  // Any program on the script at `path`.
  LogServer(const std::string& program, const std::string& path, std::vector<std::string> args,
            std::filesystem::path log, bool terminate)
      : log_(std::move(log)), terminate_(terminate) {
    int out = -1;
    pid_ = spawn_script(program, path, std::move(args), stdin_, out);
    FILE* f = ::fdopen(out, "r");
    char line[32] = {0};
    if (std::fgets(line, sizeof line, f) != nullptr) port_ = std::stoi(line);
    std::fclose(f);
  }
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;
  ~LogServer() {
    ::close(stdin_);
    if (terminate_) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  // The requests so far, one object each.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path log_;
  bool terminate_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tarn_test

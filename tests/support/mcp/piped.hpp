// A program spoken to over pipes, as the benchmarks start the reference MCP
// servers and clients: its standard input and output on pipes (or its input
// from /dev/null), its standard error discarded.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarn_test {

struct Piped {
  pid_t pid = -1;
  int in = -1;   // its standard input, or -1 when it reads /dev/null
  int out = -1;  // its standard output
};

// Starts argv[0] (a path) with the engine's environment, in `cwd` when not
// empty; throws std::runtime_error when it cannot.
inline Piped spawn_piped(const std::vector<std::string>& argv, bool with_input, const std::string& cwd = "") {
  int in[2] = {-1, -1}, out[2];
  if ((with_input && pipe(in) != 0) || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int fd : {in[0], in[1], out[0], out[1]})
    if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Piped p;
  const int spawned = posix_spawn(&p.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (with_input) close(in[0]);
  close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

// Closes what is still open and reaps the program; its wait status.
inline int end_piped(Piped& p) {
  for (int* fd : {&p.in, &p.out})
    if (*fd >= 0) close(std::exchange(*fd, -1));
  int status = 0;
  waitpid(p.pid, &status, 0);
  return status;
}

// The next line read from `fd` (without its line feed), `held` keeping what
// came after it; none once the output ends.
inline std::optional<std::string> read_line(int fd, std::string& held) {
  for (auto nl = held.find('\n'); nl == std::string::npos; nl = held.find('\n')) {
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    held.append(chunk, static_cast<std::size_t>(n));
  }
  const auto nl = held.find('\n');
  std::string line = held.substr(0, nl);
  held.erase(0, nl + 1);
  return line;
}

}  // namespace tarn_test

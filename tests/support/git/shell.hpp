// Shell commands of the git tests: each runs in a folder with the test's own
// HOME (its .gitconfig) and no system git configuration.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

namespace tarn_test {

// `s` as one single-quoted shell word.
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// `cmd` run by /bin/sh in `dir` with HOME at `home`; its output (standard
// error too) and exit status (128 when it did not exit).
inline std::pair<std::string, int> run_with_home(const std::filesystem::path& home,
                                                 const std::filesystem::path& dir, const std::string& cmd) {
  const std::string full = "cd " + quoted(dir.string()) + " && export HOME=" + quoted(home.string()) +
                           " GIT_CONFIG_NOSYSTEM=1 LC_ALL=C && { " + cmd + "\n} 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  if (!p) return {out, 128};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

}  // namespace tarn_test

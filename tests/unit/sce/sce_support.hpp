// Trees for the code-context tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tests/support/build_paths.hpp"

namespace sce_test {

using tarn_engine::agent::tree::TaskTree;

// Gives each file mode 0644, so tests only state paths and contents. The strings are copied into
// the entries, and the entries are then moved into the tree.
inline TaskTree tree_of(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<tarn_engine::sandbox::docker::FileEntry> entries;
  for (auto& [p, c] : files) entries.push_back({p, c, 0644});
  return TaskTree::from_entries(std::move(entries));
}

// Binary mode keeps the bytes unchanged on each platform. A file that cannot be opened gives an
// empty string, not an error.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file under `root`, by its path relative to it.
inline TaskTree tree_from_dir(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::string>> files;
  // The iterator throws if the root does not exist, and its order is unspecified. Relative generic
  // paths use '/' everywhere, as the paths in tree_of do.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      files.emplace_back(std::filesystem::relative(e.path(), root).generic_string(), slurp(e.path()));
  return tree_of(std::move(files));
}

inline const std::filesystem::path FIXTURES = tarn_test::source_dir() / "tests/fixtures/sce";

}  // namespace sce_test

// TaskIndex: a run's code index over its task tree. For each source file of
// the tree it keeps the digest of the contents it was built from and the
// syntax symbols extracted from them, so a file is parsed again only when its
// contents change. It lives in the run's Work beside the tree and nothing of
// it is stored. `source_paths` decides which tree paths are source at all:
// the file policy's and not inside a build output folder that the project's
// package.json scripts or vite config name.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/index/cst.hpp"

namespace tarn_engine::agent::sce {

using index::cst::FileSymbols;
using index::cst::Symbol;

inline constexpr std::chrono::seconds EXTRACT_BUDGET{2};

struct IndexedFile {
  std::string digest;  // digest_hex of the contents it was built from
  FileSymbols symbols;
};

class TaskIndex {
 public:
  using Files = std::map<std::string, IndexedFile, std::less<>>;

  // Brings the index in step with `tree`; true when files were dropped,
  // added or extracted again. Extraction runs on the blocking pool: one
  // file may take up to its 2 s budget, which would stall every request.
  boost::asio::awaitable<bool> update(const tree::TaskTree& tree);
  // The same with the tree's content digests (content_digests) at hand.
  boost::asio::awaitable<bool> update(const tree::TaskTree& tree, const std::vector<std::string>& digests);
  // The same, extracting on the calling thread (tools and benchmarks off
  // the engine's runtime).
  bool update_now(const tree::TaskTree& tree);

  // Every (path, symbol) pair: files in path order, symbols in extraction order.
  std::vector<std::pair<const std::string*, const Symbol*>> symbols() const;

  const Files& files() const { return files_; }
  const IndexedFile* file(std::string_view path) const;
  std::uint64_t version() const { return version_; }

  // One file to extract.
  struct Job {
    std::string path;
    std::string digest;
    index::cst::Lang lang;
    snapshots::SharedBytes bytes;  // held: a cancelled caller stops waiting while the job runs on
  };

 private:
  // Drops what left the sources, takes in the files whose contents were
  // extracted before, and lists the rest to extract; true when it changed
  // the index.
  std::pair<bool, std::vector<Job>> plan(const tree::TaskTree& tree, const std::vector<std::string>& digests);
  // In `jobs` order; many files are shared with threads of the blocking pool.
  static std::vector<FileSymbols> extract(std::shared_ptr<const std::vector<Job>> jobs);
  bool apply(bool changed, std::vector<Job> jobs, std::vector<FileSymbols> symbols);

  Files files_;
  std::uint64_t version_ = 0;
};

// The tree's paths that are source, not build output.
std::unordered_set<std::string> source_paths(const tree::TaskTree& tree);

// digest_hex of each file's contents, in the tree's path order. A large
// tree's files are hashed by threads of the blocking pool beside the calling
// one, which waits for them (the tree is only read, and only meanwhile).
std::vector<std::string> content_digests(const tree::TaskTree& tree);

}  // namespace tarn_engine::agent::sce

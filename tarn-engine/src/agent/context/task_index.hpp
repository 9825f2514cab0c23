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

// digest_hex of each file's contents of a tree, in its path order.
using Digests = std::shared_ptr<const std::vector<std::string>>;

class TaskIndex {
 public:
  using Files = std::map<std::string, IndexedFile, std::less<>>;

  // Brings the index in step with `tree`; true when files were dropped,
  // added or extracted again. All of it runs on the blocking pool: hashing
  // a large tree, copying out its files and extracting them (one file may
  // take up to its 2 s budget) would stall every request. The index and the
  // tree are lent to the passes over them (runtime/lend.hpp); extraction
  // works on copies, and a cancelled caller leaves it at once.
  boost::asio::awaitable<bool> update(tree::TaskTree& tree);
  // The same with the tree's content digests (content_digests) at hand.
  boost::asio::awaitable<bool> update(tree::TaskTree& tree, Digests digests);
  // The same on the calling thread (pool jobs, tools and benchmarks off the
  // engine's runtime).
  bool update_now(const tree::TaskTree& tree);
  bool update_now(const tree::TaskTree& tree, const std::vector<std::string>& digests);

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

// The tree's Digests, made on the blocking pool with the tree lent to the
// job; a large tree's files are hashed by several pool threads.
boost::asio::awaitable<Digests> content_digests(tree::TaskTree& tree);

}  // namespace tarn_engine::agent::sce

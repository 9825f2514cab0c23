
#include "tarn-engine/src/agent/context/task_index.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "tarn-engine/src/agent/context/text.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/index/extract_memo.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::agent::sce {

namespace {

std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// The build output folders that the project's package.json scripts and vite
// configs name, each as a path prefix ending in "/".
std::vector<std::string> output_prefixes(const tree::TaskTree& tree) {
  static const RE2 OUT_DIR(R"re((?:--outDir[=\s]+|outDir\s*:\s*)["']?([A-Za-z0-9_./-]+))re");
  std::vector<std::string> prefixes;
  for (const auto& [path, file] : tree.files()) {
    std::string scan;
    const std::string_view name = last_segment(path);
    if (std::string_view(path).ends_with("package.json")) {
      auto parsed = nlohmann::json::parse(lossy(file.contents), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object())
        if (auto it = parsed.find("scripts"); it != parsed.end()) scan = it->dump();
    } else if (name.size() >= 12 && name.starts_with("vite.config.")) {
      scan = lossy(file.contents);
    }
    if (scan.empty()) continue;
    re2::StringPiece input(scan);
    std::string value;
    while (RE2::FindAndConsume(&input, OUT_DIR, &value)) {
      std::string_view v = value;
      while (v.starts_with("./")) v.remove_prefix(2);
      if (!paths::validate(v, false)) continue;
      const auto slash = std::string_view(path).rfind('/');
      if (slash != std::string_view::npos)
        prefixes.push_back(std::string(path.substr(0, slash)) + "/" + std::string(v) + "/");
      else
        prefixes.push_back(std::string(v) + "/");
    }
  }
  return prefixes;
}

bool is_source(std::string_view path, const std::vector<std::string>& prefixes) {
  if (snapshots::exclusion_reason(path)) return false;
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return false;
  return true;
}

}  // namespace

std::unordered_set<std::string> source_paths(const tree::TaskTree& tree) {
  const auto prefixes = output_prefixes(tree);
  std::unordered_set<std::string> out;
  for (const auto& [path, file] : tree.files())
    if (is_source(path, prefixes)) out.insert(path);
  return out;
}

boost::asio::awaitable<Digests> content_digests(tree::TaskTree& tree) {
  auto job = [](const tree::TaskTree& tree) -> Digests {
    return std::make_shared<const std::vector<std::string>>(snapshots::content_digests(tree));
  };
  co_return co_await runtime::lend_blocking(job, tree);
}

std::pair<bool, std::vector<TaskIndex::Job>> TaskIndex::plan(const tree::TaskTree& tree,
                                                             const std::vector<std::string>& digests) {
  const auto prefixes = output_prefixes(tree);
  bool changed = false;
  for (auto it = files_.begin(); it != files_.end();) {
    if (!tree.get(it->first) || !is_source(it->first, prefixes)) {
      it = files_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  std::vector<Job> jobs;
  auto digest_of = digests.begin();
  for (const auto& [path, file] : tree.files()) {
    const std::string& digest = *digest_of++;
    if (!is_source(path, prefixes)) continue;
    const auto lang = index::cst::Lang::from_path(path);
    if (!lang) continue;
    if (auto it = files_.find(path); it != files_.end() && it->second.digest == digest) continue;
    if (auto known = index::remembered_extract(*lang, digest)) {
      files_.insert_or_assign(path, IndexedFile{digest, std::move(*known)});
      changed = true;
      continue;
    }
    jobs.push_back(Job{path, digest, *lang, file.contents});
  }
  return {changed, std::move(jobs)};
}

namespace {

// Threads of the blocking pool that join the calling one when a tree has
// many files to extract (a new run on a large project has all of them). With
// the caller six of the pool's sixteen: the database's four connections and
// the project index's four parse jobs, which often run meanwhile, keep theirs.
constexpr unsigned EXTRACT_HELPERS = 5;
// Below this many files the helpers cost more than they save.
constexpr std::size_t SHARED_EXTRACT = 64;

// One extraction shared by the threads that take part. A helper holds it, so
// one that starts after every file was taken finds nothing left and leaves.
struct Extraction {
  std::shared_ptr<const std::vector<TaskIndex::Job>> jobs;
  std::vector<std::optional<FileSymbols>> out;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
  std::exception_ptr failure;
};

// Takes files until none is left; each result lands in its file's place.
void extract_part(Extraction& x) {
  const auto& jobs = *x.jobs;
  for (;;) {
    const std::size_t i = x.next.fetch_add(1);
    if (i >= jobs.size()) return;
    std::optional<FileSymbols> symbols;
    std::exception_ptr failure;
    try {
      symbols = index::cst::extract(jobs[i].lang, std::string_view(jobs[i].bytes), EXTRACT_BUDGET);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(x.mu);
    x.out[i] = std::move(symbols);
    if (failure && !x.failure) x.failure = failure;
    if (++x.finished == jobs.size()) x.cv.notify_all();
  }
}

}  // namespace

std::vector<FileSymbols> TaskIndex::extract(std::shared_ptr<const std::vector<Job>> jobs) {
  auto x = std::make_shared<Extraction>();
  x->out.resize(jobs->size());
  x->jobs = std::move(jobs);
  if (x->jobs->size() >= SHARED_EXTRACT)
    for (unsigned h = 0; h < EXTRACT_HELPERS; ++h)
      boost::asio::post(runtime::blocking_pool(), [x] { extract_part(*x); });
  extract_part(*x);
  {
    std::unique_lock lock(x->mu);
    x->cv.wait(lock, [&] { return x->finished == x->jobs->size(); });
    if (x->failure) std::rethrow_exception(x->failure);
  }
  std::vector<FileSymbols> out;
  out.reserve(x->out.size());
  for (auto& s : x->out) out.push_back(std::move(*s));
  return out;
}

bool TaskIndex::apply(bool changed, std::vector<Job> jobs, std::vector<FileSymbols> symbols) {
  changed = changed || !jobs.empty();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    index::remember_extract(jobs[i].lang, jobs[i].digest, symbols[i]);
    files_.insert_or_assign(std::move(jobs[i].path),
                            IndexedFile{std::move(jobs[i].digest), std::move(symbols[i])});
  }
  if (changed) ++version_;
  return changed;
}

boost::asio::awaitable<bool> TaskIndex::update(tree::TaskTree& tree) {
  // Named: GCC 12 destroys a temporary inside co_await twice.
  Digests none;
  co_return co_await update(tree, std::move(none));
}

boost::asio::awaitable<bool> TaskIndex::update(tree::TaskTree& tree, Digests digests) {
  // Hashing and planning are a pass over the tree, on the pool with the
  // index lent too; they come back whole even to a cancelled caller.
  auto planning = [](TaskIndex& index, const tree::TaskTree& tree, Digests& digests) {
    if (!digests)
      digests = std::make_shared<const std::vector<std::string>>(snapshots::content_digests(tree));
    return index.plan(tree, *digests);
  };
  auto planned = co_await runtime::lend_blocking(planning, *this, tree, digests);
  bool changed = planned.first;
  std::vector<Job> jobs = std::move(planned.second);
  std::vector<FileSymbols> symbols;
  if (!jobs.empty()) {
    // Each file may take its budget: a wait the caller may leave, the job
    // holding copies of the files.
    auto shared = std::make_shared<std::vector<Job>>(std::move(jobs));
    auto extracting = [](const std::shared_ptr<std::vector<Job>>& jobs) { return extract(jobs); };
    symbols = co_await runtime::run_blocking(extracting, shared);
    jobs = std::move(*shared);
  }
  auto applying = [](TaskIndex& index, bool& changed, std::vector<Job>& jobs,
                     std::vector<FileSymbols>& symbols) {
    return index.apply(changed, std::move(jobs), std::move(symbols));
  };
  co_return co_await runtime::lend_blocking(applying, *this, changed, jobs, symbols);
}

bool TaskIndex::update_now(const tree::TaskTree& tree) {
  return update_now(tree, snapshots::content_digests(tree));
}

bool TaskIndex::update_now(const tree::TaskTree& tree, const std::vector<std::string>& digests) {
  auto [changed, planned] = plan(tree, digests);
  std::vector<FileSymbols> symbols;
  if (!planned.empty()) {
    auto jobs = std::make_shared<std::vector<Job>>(std::move(planned));
    symbols = extract(jobs);
    planned = std::move(*jobs);
  }
  return apply(changed, std::move(planned), std::move(symbols));
}

std::vector<std::pair<const std::string*, const Symbol*>> TaskIndex::symbols() const {
  std::vector<std::pair<const std::string*, const Symbol*>> out;
  for (const auto& [path, file] : files_)
    for (const auto& s : file.symbols.symbols) out.emplace_back(&path, &s);
  return out;
}

const IndexedFile* TaskIndex::file(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace tarn_engine::agent::sce

namespace tarn_engine::agent {

boost::asio::awaitable<bool> Runs::task_index(Work& work) {
  if (!work.index) work.index.emplace();
  co_return co_await work.index->update(work.tree);
}

boost::asio::awaitable<bool> Runs::task_index(Work& work, sce::Digests digests) {
  if (!work.index) work.index.emplace();
  co_return co_await work.index->update(work.tree, std::move(digests));
}

}  // namespace tarn_engine::agent

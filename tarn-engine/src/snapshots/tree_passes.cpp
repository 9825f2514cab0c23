
#include "tarn-engine/src/snapshots/tree_passes.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::snapshots {

namespace {

// Below this many bytes not yet hashed, helpers cost more than they save.
constexpr std::size_t SHARED_DIGEST_BYTES = 4u << 20;
constexpr unsigned DIGEST_HELPERS = 3;
// Files a thread takes at a time.
constexpr std::size_t DIGEST_STEP = 32;

struct Hashing {
  std::vector<const SharedBytes*> contents;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
};

// Takes files until none is left. A helper that starts after every file was
// taken touches nothing but the counter: the tree may be gone by then.
void hash_part(Hashing& h) {
  const std::size_t n = h.contents.size();
  for (;;) {
    const std::size_t from = h.next.fetch_add(DIGEST_STEP);
    if (from >= n) return;
    const std::size_t to = std::min(n, from + DIGEST_STEP);
    for (std::size_t i = from; i < to; ++i) (void)h.contents[i]->digest();
    std::lock_guard lock(h.mu);
    h.finished += to - from;
    if (h.finished == n) h.cv.notify_all();
  }
}

}  // namespace

namespace {

// Makes the digest each buffer keeps, several pool threads at once when
// enough bytes are not hashed yet.
void hash_contents(const FileTree& tree) {
  auto h = std::make_shared<Hashing>();
  h->contents = tree.unhashed();
  if (h->contents.empty()) return;
  std::size_t bytes = 0;
  for (const auto* contents : h->contents) bytes += contents->size();
  if (bytes >= SHARED_DIGEST_BYTES)
    for (unsigned i = 0; i < DIGEST_HELPERS; ++i)
      boost::asio::post(runtime::blocking_pool(), [h] { hash_part(*h); });
  hash_part(*h);
  std::unique_lock lock(h->mu);
  h->cv.wait(lock, [&] { return h->finished == h->contents.size(); });
}

}  // namespace

std::vector<std::string> content_digests(const FileTree& tree) {
  hash_contents(tree);
  std::vector<std::string> out;
  out.reserve(tree.size());
  for (const auto& [path, file] : tree.files()) out.push_back(file.contents.digest());
  return out;
}

std::string digest_now(const FileTree& tree) {
  if (auto kept = tree.kept_digest()) return std::move(*kept);
  hash_contents(tree);
  return tree.digest_from_kept();
}

boost::asio::awaitable<std::string> digest(FileTree& tree) {
  if (auto kept = tree.kept_digest()) co_return std::move(*kept);
  co_return co_await runtime::lend_blocking(&digest_now, tree);
}

namespace {

// Also true for one tree given twice, which could not be lent twice.
bool same_kept(const FileTree& tree, const FileTree& base) {
  if (&tree == &base) return true;
  const auto a = tree.kept_digest();
  return a && a == base.kept_digest();
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> changed_paths(FileTree& tree, FileTree& base) {
  if (same_kept(tree, base)) co_return std::vector<std::string>{};
  auto job = [](const FileTree& tree, const FileTree& base) { return tree.changed_paths(base); };
  co_return co_await runtime::lend_blocking(job, tree, base);
}

boost::asio::awaitable<Changes> changes_from(FileTree& tree, FileTree& base) {
  if (same_kept(tree, base)) co_return Changes{};
  auto job = [](const FileTree& tree, const FileTree& base) { return tree.changes_from(base); };
  co_return co_await runtime::lend_blocking(job, tree, base);
}

}  // namespace tarn_engine::snapshots

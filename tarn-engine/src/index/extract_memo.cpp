/*
 * Keeps extraction results in one process-wide map, beside a queue of the same keys in insertion
 * order. Lookups return a copy made under the mutex, so a later eviction cannot touch it. Map,
 * queue and byte total must change together, since eviction looks up each queued key unchecked.
 */
#include "tarn-engine/src/index/extract_memo.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace tarn_engine::index {

namespace {

using cst::FileSymbols;
using cst::Symbol;

class ExtractMemo {
 public:
  std::optional<FileSymbols> find(cst::Lang lang, const std::string& digest) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(key(lang, digest));
    if (it == kept_.end()) return std::nullopt;
    return it->second.symbols;
  }

  void keep(cst::Lang lang, const std::string& digest, const FileSymbols& symbols) {
    if (symbols.state == cst::ParseState::timeout) return;
    const std::size_t size = size_of(symbols) + digest.size();
    // One result may take at most 6 MiB (96 / 16), so a single huge file cannot push out many
    // others.
    if (size > BYTES / 16) return;
    std::lock_guard lock(mu_);
    auto [it, fresh] = kept_.try_emplace(key(lang, digest), Kept{symbols, size});
    // When two threads extract the same content, the second adds nothing, so a key is queued and
    // counted once.
    if (!fresh) return;
    order_.push_back(it->first);
    bytes_ += size;
    // Lookups don't reorder the queue, so even a often-read entry leaves by age.
    while (bytes_ > BYTES && !order_.empty()) {
      auto old = kept_.find(order_.front());
      bytes_ -= old->second.size;
      kept_.erase(old);
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t BYTES = 96u << 20;
  struct Kept {
    FileSymbols symbols;
    std::size_t size;
  };
  // Python with digest "ab" gives "4:ab"; equal bytes in another language stay separate.
  static std::string key(cst::Lang lang, const std::string& digest) {
    return std::to_string(static_cast<int>(lang.value)) + ":" + digest;
  }
  static std::size_t size_of(const FileSymbols& f) {
    std::size_t n = sizeof(FileSymbols) + 64;
    for (const auto& s : f.symbols)
      n += sizeof(Symbol) + s.name.size() + s.qualified_name.size() + s.signature.size() +
           s.body_digest.size();
    return n;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
  std::deque<std::string> order_;
  std::size_t bytes_ = 0;
};

ExtractMemo& memo() {
  static ExtractMemo kept;
  return kept;
}

}  // namespace

std::optional<cst::FileSymbols> remembered_extract(cst::Lang lang, const std::string& digest) {
  return memo().find(lang, digest);
}

void remember_extract(cst::Lang lang, const std::string& digest, const cst::FileSymbols& symbols) {
  memo().keep(lang, digest, symbols);
}

}  // namespace tarn_engine::index

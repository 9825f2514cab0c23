
/*
 * Gives the syntax index the unsaved text of workspace files by scanning the engine's shared
 * buffer cache under its lock. Both lookups return encoded copies, so nothing they hand out points
 * into the cache once the lock is released. Neither loads a document: a dirty one that is in
 * storage but not cached yields nothing here.
 */
#include "tarn-engine/src/documents/open_buffers.hpp"

#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/text/text.hpp"

namespace tarn_engine::documents {

namespace asio = boost::asio;

namespace {

class EngineBuffers final : public index::OpenBuffers {
 public:
  explicit EngineBuffers(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<std::optional<std::vector<std::uint8_t>>> unsaved(std::string workspace_id,
                                                                    std::string path) override {
    // This strong reference keeps the engine, and with it the cache, alive across the wait for the
    // lock; declared before the guard, it is released after it.
    auto engine = engine_.lock();
    if (!engine) co_return std::nullopt;
    Documents& docs = engine->documents();
    // Held only while one buffer is found and encoded.
    auto guard = co_await docs.lock_cache();
    for (const auto& [_, buffer] : docs.cache()) {
      if (buffer.workspace_id != workspace_id || buffer.path != path) continue;
      // Skips on instead of ending the search, since a later entry may hold the same path: with
      // revisions 3/3 then 5/4, the second is returned.
      if (!buffer.dirty() || !buffer.content) continue;
      co_return text::encode(*buffer.content, buffer.has_bom);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> unsaved_in(
      std::string workspace_id) override {
    std::map<std::string, std::vector<std::uint8_t>> out;
    auto engine = engine_.lock();
    if (!engine) co_return out;
    Documents& docs = engine->documents();
    auto guard = co_await docs.lock_cache();
    // The first buffer of a path wins, as in `unsaved`.
    for (const auto& [_, buffer] : docs.cache()) {
      if (buffer.workspace_id != workspace_id || !buffer.dirty() || !buffer.content) continue;
      if (!out.contains(buffer.path)) out.emplace(buffer.path, text::encode(*buffer.content, buffer.has_bom));
    }
    co_return out;
  }

 private:
  // A shared pointer could form a cycle, as the engine hands this object to its own index.
  std::weak_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<index::OpenBuffers> open_buffers(std::weak_ptr<Engine> engine) {
  return std::make_shared<EngineBuffers>(std::move(engine));
}

}  // namespace tarn_engine::documents

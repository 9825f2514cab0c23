// Snapshot and document replay figures.
//
// Snapshot: the installed Boost headers (~15,000 files) are copied into a
// fresh workspace; `snapshot.create` runs through the engine in process:
// cold once (an empty blob store, every blob written), then warm (every blob
// already stored, nothing changed since the last snapshot) RUNS times. The
// peer is `git add -A && git write-tree` on a second copy: cold in a fresh
// repository, then warm with its index in place, RUNS times, taken in turns
// with ours. Warm figures are medians. Before the warm runs both trees are
// left alone for three seconds, so that no file is as new as the last read of
// it (a file that new is read again by both). "hashing" is one BLAKE3 pass
// over the same bytes already in memory, the share of the snapshot that
// content digests alone would cost.
//
// "walk alone" is the warm walk (stat cache in hand) without the database
// transaction, so the rest of the warm figure is the snapshot's rows.
// With "warm" as the second argument the cold git peer (one synced object per
// file, minutes on a loaded disk) is left out; warm git still runs after a
// first, untimed add.
//
// Replay: a 1 MiB document whose edit log holds 10,000 one-character edits
// (inserted directly into the log) is rebuilt from storage, as after a restart.
//   build/bin/bench_snapshots [headers folder, default /usr/include/boost] [warm]
#include "tarn-engine/src/snapshots/snapshots.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "domain/api/documents.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/snapshots/walk.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tarn_engine::Engine;

namespace {

constexpr int RUNS = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs one coroutine to its end while the engine's own background work keeps
// the context busy.
template <class T>
T finish(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  bool done = false;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
    done = true;
  });
  auto guard = boost::asio::make_work_guard(io);
  io.restart();
  while (!done) io.run_one();
  return std::move(*out);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double timed_shell(const std::string& command) {
  auto t = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(t);
}

std::shared_ptr<Engine> open(boost::asio::io_context& io, const fs::path& data) {
  auto e = finish(io, Engine::open(data, "bench", tarn_engine::credentials::CredentialBackend::in_memory(),
                                   std::nullopt, std::nullopt));
  if (!e) {
    std::fprintf(stderr, "open: %s\n", e.error().message.c_str());
    std::exit(1);
  }
  return *e;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path headers = argc > 1 ? argv[1] : "/usr/include/boost";
  tarn_test::TempDir tmp("tarn-bench-snap");
  const fs::path ws = tmp / "ws" / "boost", peer = tmp / "git" / "boost";
  fs::create_directories(ws.parent_path());
  fs::create_directories(peer.parent_path());
  fs::copy(headers, ws, fs::copy_options::recursive);
  fs::copy(headers, peer, fs::copy_options::recursive);
  std::system("sync");

  boost::asio::io_context io;
  auto engine = open(io, tmp / "data");
  auto info = finish(io, engine->workspaces().open_workspace(ws.string())).value();
  tarn_domain::api::SnapshotInfo snap;
  auto snapshot = [&]() -> double {
    auto t = Clock::now();
    auto s = finish(io, engine->snapshots().create_snapshot(info.workspace_id));
    const double secs = seconds_since(t);
    if (!s) {
      std::fprintf(stderr, "snapshot: %s\n", s.error().message.c_str());
      std::exit(1);
    }
    if (!snap.manifest_digest.empty() && s->manifest_digest != snap.manifest_digest) {
      std::fprintf(stderr, "a warm snapshot differs from the cold one\n");
      std::exit(1);
    }
    snap = *s;
    return secs;
  };
  const bool warm_only = argc > 2 && std::string(argv[2]) == "warm";
  const double cold = snapshot();
  const std::string git = "cd " + peer.string() + " && git -c core.fsync=all -c core.fsyncMethod=fsync";
  timed_shell("cd " + peer.string() + " && git init -q .");
  const double git_cold = timed_shell((warm_only ? "cd " + peer.string() + " && git" : git) +
                                      " add -A && git write-tree > /dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The walk's own stat cache, warmed the way the engine's is.
  auto ws_handle = finish(io, engine->workspaces().workspace(info.workspace_id)).value();
  auto walked = tarn_engine::snapshots::walk(*ws_handle, engine->storage().blobs(), {});
  if (!walked) return 1;
  tarn_engine::snapshots::StatCache known = std::move(walked->cache);
  std::vector<double> warm, git_warm, walk_alone;
  for (int i = 0; i < RUNS; ++i) {
    warm.push_back(snapshot());
    git_warm.push_back(timed_shell(git + " add -A && git write-tree > /dev/null"));
    auto t = Clock::now();
    auto w = tarn_engine::snapshots::walk(*ws_handle, engine->storage().blobs(), {}, &known);
    walk_alone.push_back(seconds_since(t));
    if (!w || w->entries.size() != snap.file_count) return 1;
  }
  // One BLAKE3 pass over all contents, already in memory.
  std::vector<std::string> contents;
  for (const auto& e : fs::recursive_directory_iterator(ws))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  auto th = Clock::now();
  std::size_t sink = 0;
  for (const auto& c : contents) sink += tarn_engine::util::digest_hex(c)[0];
  const double hashing = seconds_since(th);

  const double ours_warm = median(warm), peer_warm = median(git_warm);

  std::printf("snapshot of %u files, %s bytes (warm: medians of %d)\n", snap.file_count,
              snap.total_bytes.c_str(), RUNS);
  std::printf("  tarn snapshot     cold %.3f s   warm %.3f s (walk alone %.3f s)\n", cold, ours_warm,
              median(walk_alone));
  std::printf("  git add+write-tree cold %.3f s%s   warm %.3f s\n", git_cold, warm_only ? " (no fsync)" : "",
              peer_warm);
  std::printf("  ratio tarn/git    cold %.2f      warm %.2f\n", cold / git_cold, ours_warm / peer_warm);
  std::printf("  BLAKE3 of all contents %.3f s (%.0f%% of the warm snapshot) [%zu]\n", hashing,
              100.0 * hashing / ours_warm, sink % 2);

  // Replay of 10,000 logged one-character edits on a 1 MiB document.
  std::string body;
  std::mt19937 random(7);
  while (body.size() < 1024 * 1024) body += "line of text " + std::to_string(random() % 100000) + "\n";
  tarn_test::write_file(ws / "big.txt", body);
  auto doc = finish(io, engine->documents().open_document({info.workspace_id, "big.txt"}));
  if (!doc) {
    std::fprintf(stderr, "open: %s\n", doc.error().message.c_str());
    return 1;
  }
  const std::string id = doc->document_id;
  auto log = [](tarn_engine::storage::Connection& c, auto& id, auto& n) -> tarn_engine::Result<void> {
    TRY(c.exec_script("BEGIN"));
    std::mt19937 r(11);
    std::size_t len = n;
    for (int i = 0; i < 10000; ++i) {
      const auto at = static_cast<std::uint32_t>(r() % len);
      const std::string edits =
          tarn_engine::documents::edits_json(std::vector<tarn_domain::api::TextEdit>{{at, at, "x"}});
      ++len;
      TRY(c.execute(
          "INSERT INTO document_edits (document_id, revision, client_edit_id, edits) VALUES (?, ?, ?, ?)", id,
          i + 2, "e" + std::to_string(i), edits));
    }
    TRY(c.execute("UPDATE documents SET revision = 10001 WHERE id = ?", id));
    TRY(c.exec_script("COMMIT"));
    return tarn_engine::ok();
  };
  if (!finish(io, engine->storage().read(log, id, body.size()))) return 1;
  auto t = Clock::now();
  tarn_engine::Result<std::optional<tarn_engine::documents::Buffer>> rebuilt = std::nullopt;
  {
    auto load =
        [&]() -> boost::asio::awaitable<tarn_engine::Result<std::optional<tarn_engine::documents::Buffer>>> {
      auto guard = co_await engine->documents().lock_cache();
      co_return co_await engine->documents().load_buffer(id);
    };
    rebuilt = finish(io, load());
  }
  const double replay = seconds_since(t);
  if (!rebuilt || !*rebuilt) return 1;
  std::printf("replay of 10,000 one-character edits on a %zu-byte document: %.3f s (%zu bytes after)\n",
              body.size(), replay, (*rebuilt)->content->size());
  return 0;
}


#include "tarn-engine/src/agent/turns/checkpoints.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/processes/processes.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/runtime/started.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using sandbox::docker::FileEntry;

namespace {

std::int64_t clock_ms() { return std::max<std::int64_t>(util::now_ms(), 0); }

std::string fmt_notice(std::string_view path) {
  return fmt::format(
      "not changed: {} was changed on disk (by the user) since you last saw it. Read it again and apply your "
      "change to its current content.",
      path);
}

using Disk = std::optional<std::pair<std::string, std::uint32_t>>;

// A file of the live folder with its mode; an unreadable one counts as absent.
Disk read_disk(const workspace::Workspace& ws, const std::string& path) {
  auto stat = ws.stat(path);
  if (!stat || !*stat) return std::nullopt;
  auto bytes = ws.read(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::pair{std::string((*bytes)->begin(), (*bytes)->end()), (*stat)->mode};
}

// The tree takes what the disk holds.
void take_disk(Work& work, const std::string& path, Disk disk) {
  if (!disk)
    work.tree.remove(path);
  else
    work.tree.put(path, std::move(disk->first), disk->second);
}

struct LiveWrite {
  std::string path;
  std::optional<tree::TaskTree::File> file;
  // Set when the run saw the path on disk: the digest it saw, none for absent.
  std::optional<std::optional<std::string>> seen;
};

struct Kept {
  std::string path;
  Disk disk;
};

// A live flush: the paths left as the person saved them, and those that what
// a command put in the way kept out, with why.
struct LiveFlushed {
  std::vector<Kept> kept;
  std::vector<std::pair<Kept, std::string>> unwritten;
};

// On the pool: the captured files as a tree holding the buffers of `was`
// where its bytes are the same, its digest made.
tree::TaskTree tree_of(std::vector<FileEntry>& entries, tree::TaskTree& was) {
  auto tree = tree::TaskTree::from_entries(std::move(entries));
  tree.share_equal(was);
  snapshots::digest_now(tree);
  return tree;
}

}  // namespace

struct CheckpointBlob {
  std::string path;
  std::optional<std::string> digest;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  bool fresh = false;
};

// The checkpoint's new blobs, stored; the rows that name them are not yet.
struct CheckpointRow {
  std::vector<CheckpointBlob> stored;
  std::string changes;
  // What the row names stays stored while it does (blob clean-up keeps what
  // a checkpoint names); anything else may go.
  std::set<std::string, std::less<>> named;
};

// A held checkpoint whose blobs are still being stored on the pool while the
// turn goes on: its job in work.batch writes the row only once they are on
// disk (held_blobs_ready), so a row never names a blob that might be lost.
struct HeldBlobs {
  // The store; what it threw is thrown again where it is awaited.
  std::shared_ptr<runtime::Started<Result<CheckpointRow>>> store;
  // What the held job writes; empty, it writes nothing.
  std::shared_ptr<std::optional<CheckpointRow>> row = std::make_shared<std::optional<CheckpointRow>>();
  // The held job's place in work.batch: it and what was held after it go
  // when the store fails, as if the turn had stopped there.
  std::size_t at = 0;
};

asio::awaitable<Result<tree::TaskTree>> capture_tree(Engine& engine, Work& work) {
  // Named: GCC 12 destroys a temporary inside co_await twice.
  std::shared_ptr<sandbox::PendingCapture> none;
  co_return co_await capture_tree(engine, work, std::move(none));
}

asio::awaitable<std::shared_ptr<sandbox::PendingCapture>> begin_capture(Engine& engine, const Work& work) {
  if (work.live) co_return nullptr;
  co_return co_await engine.local_sandbox().begin_capture(work.volume, work.image);
}

asio::awaitable<Result<tree::TaskTree>> capture_tree(Engine& engine, Work& work,
                                                     std::shared_ptr<sandbox::PendingCapture> ahead) {
  // The task's background processes are held still while the files are read,
  // as for the task's own capture: a file they rewrite is read as one version.
  auto hold_r = co_await engine.processes().hold_processes(work.task_id);
  auto hold = CO_TRY(std::move(hold_r));
  // The capture holds the run's buffers where its bytes are the same, so
  // comparing it with the run's trees (and the base they share) skips them;
  // it is made and hashed on the pool, with the run's tree lent there, and
  // reaches the engine thread with its digest kept.
  if (work.live) {
    auto job = [](std::shared_ptr<workspace::Workspace>& ws, tree::TaskTree& was) {
      auto read = read_live_tree(*ws);
      if (read) {
        read->share_equal(was);
        snapshots::digest_now(*read);
      }
      return read;
    };
    std::shared_ptr<workspace::Workspace> ws = work.live;
    auto tree = co_await runtime::lend_blocking(job, ws, work.tree);
    co_await hold.release();
    co_return tree;
  }
  sandbox::RuntimeResult<std::vector<FileEntry>> captured;
  if (ahead)
    captured = co_await ahead->read();
  else
    captured = co_await engine.local_sandbox().capture_volume(work.volume, work.image);
  co_await hold.release();
  if (!captured)
    co_return std::unexpected(
        EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF, captured.error()));
  co_return co_await runtime::lend_blocking(&tree_of, *captured, work.tree);
}

asio::awaitable<tree::TaskTree> copied_tree(tree::TaskTree& tree) {
  auto copying = copied_trees(tree, 1);  // named: GCC 12 destroys an awaited call's temporary twice
  auto copies = co_await std::move(copying);
  co_return std::move(copies.front());
}

asio::awaitable<std::vector<tree::TaskTree>> copied_trees(tree::TaskTree& tree, std::size_t count) {
  auto copies = [](tree::TaskTree& t, std::size_t& n) { return std::vector<tree::TaskTree>(n, t); };
  co_return co_await runtime::lend_blocking(copies, tree, count);
}

asio::awaitable<tree::TaskTree> hashed_tree(std::vector<FileEntry> entries, tree::TaskTree was) {
  co_return co_await runtime::run_blocking(&tree_of, std::move(entries), std::move(was));
}

asio::awaitable<Result<void>> flush(Engine& engine, Work& work) {
  if (work.dirty.empty()) co_return ok();
  if (work.live) {
    std::vector<LiveWrite> writes;
    for (const auto& path : work.dirty) {
      LiveWrite w{.path = path};
      if (auto it = work.tree.files().find(path); it != work.tree.files().end()) w.file = it->second;
      if (auto seen = work.live_seen.find(path); seen != work.live_seen.end()) w.seen = seen->second;
      writes.push_back(std::move(w));
    }
    // Through the workspace, which never follows a link out of the folder.
    auto job = [](auto& ws, auto& writes) -> Result<LiveFlushed> {
      LiveFlushed out;
      for (const auto& w : writes) {
        if (w.seen) {
          // The person may have saved the file since the run read it. What
          // is no file of the person's (a link, a FIFO) is replaced below;
          // what cannot be read otherwise fails here as its write would.
          auto now = ws->digest(w.path);
          if (!now && now.error().code != ErrorCode::PathRejected &&
              !TRY(ws->not_a_folder_on_the_way(w.path)))
            return std::unexpected(std::move(now.error()));
          if (now && *now != *w.seen) {
            out.kept.push_back(Kept{.path = w.path, .disk = read_disk(*ws, w.path)});
            continue;
          }
        }
        util::pause_point("live.file_writing");
        if (!w.file) {
          TRY(ws->remove(w.path));
        } else if (auto why = TRY(ws->replace(w.path, std::string_view(w.file->contents), w.file->mode))) {
          out.unwritten.emplace_back(Kept{.path = w.path, .disk = read_disk(*ws, w.path)}, std::move(*why));
          continue;
        }
        util::pause_point("live.file_written");
      }
      return out;
    };
    auto done = co_await runtime::run_blocking(job, work.live, std::move(writes));
    auto flushed = CO_TRY(std::move(done));
    work.live_kept.clear();
    for (const auto& path : work.dirty) work.unwritten.erase(path);
    for (auto& k : flushed.kept) {
      take_disk(work, k.path, std::move(k.disk));
      work.live_kept.insert(std::move(k.path));
    }
    for (auto& [k, why] : flushed.unwritten) {
      take_disk(work, k.path, std::move(k.disk));
      work.unwritten.insert_or_assign(std::move(k.path), std::move(why));
    }
    for (const auto& path : work.dirty) work.live_seen.erase(path);
  } else {
    std::vector<FileEntry> writes;
    std::vector<std::string> deletions;
    for (const auto& path : work.dirty) {
      auto it = work.tree.files().find(path);
      if (it == work.tree.files().end())
        deletions.push_back(path);
      else
        writes.push_back(FileEntry{path, it->second.contents, it->second.mode});
    }
    auto synced = co_await engine.local_sandbox().sync_volume(work.volume, work.image, std::move(writes),
                                                              std::move(deletions));
    if (!synced)
      co_return std::unexpected(
          EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF, synced.error()));
    for (const auto& path : work.dirty) work.unwritten.erase(path);
    // No file of the run's is there: the tree holds none either.
    for (auto& u : *synced) {
      work.tree.remove(u.path);
      work.unwritten.insert_or_assign(std::move(u.path), std::move(u.why));
    }
  }
  work.dirty.clear();
  co_return ok();
}

asio::awaitable<Result<void>> live_flush(Engine& engine, const RunFacts& ctx, Work& work) {
  if (!work.live || work.dirty.empty()) co_return ok();
  std::map<std::string, std::optional<std::optional<std::string>>, std::less<>> earlier;
  for (const auto& path : work.dirty) {
    auto it = work.touched.find(path);
    earlier.emplace(path, it == work.touched.end() ? std::nullopt
                                                   : std::optional<std::optional<std::string>>(it->second));
    const std::string* now = work.tree.get(path);
    work.touched.insert_or_assign(path, now ? std::optional<std::string>(*now) : std::nullopt);
  }
  // Recorded before the folder is written: a run stopped after a write and
  // before its next checkpoint still knows the path, and its resume reads
  // what really reached the folder.
  auto recorded = co_await checkpoint(engine, ctx, work);
  CO_TRY(std::move(recorded));
  auto flushed = co_await flush(engine, work);
  CO_TRY(std::move(flushed));
  // A path left as the person saved it, or as a command left it, is not the run's change.
  bool restored = false;
  for (const auto& [path, was] : earlier) {
    if (!work.live_kept.contains(path) && !work.unwritten.contains(path)) continue;
    restored = true;
    if (was)
      work.touched.insert_or_assign(path, *was);
    else
      work.touched.erase(path);
  }
  if (!restored) co_return ok();
  co_return co_await checkpoint(engine, ctx, work);
}

asio::awaitable<Result<void>> write_out(Engine& engine, const RunFacts& ctx, Work& work) {
  if (work.live) co_return co_await live_flush(engine, ctx, work);
  co_return co_await flush(engine, work);
}

asio::awaitable<std::optional<std::string>> write_refusal(Engine& engine, const Work& work,
                                                          std::string path) {
  if (!work.live) co_return co_await engine.local_sandbox().write_refusal(work.volume, std::move(path));
  // The folder's own refusals: a link, what is not a regular file, a way out.
  auto job = [](auto& ws, auto& path) -> std::optional<std::string> {
    auto stat = ws->stat(path);
    if (!stat && stat.error().code == ErrorCode::PathRejected) return std::move(stat.error().message);
    if (!stat) {
      // A file or a FIFO where a folder should be.
      auto on_the_way = ws->not_a_folder_on_the_way(path);
      if (on_the_way && *on_the_way) return std::move(**on_the_way);
    }
    return std::nullopt;
  };
  co_return co_await runtime::run_blocking(job, work.live, std::move(path));
}

asio::awaitable<std::optional<std::string>> live_unchanged(Engine& /*engine*/, Work& work, std::string path) {
  if (!work.live || snapshots::exclusion_reason(path)) co_return std::nullopt;
  struct Seen {
    Disk disk;
    std::optional<std::string> digest;
  };
  auto job = [](auto& ws, auto& path) -> Seen {
    Seen out{.disk = read_disk(*ws, path), .digest = std::nullopt};
    if (out.disk) out.digest = util::digest_hex(std::string_view(out.disk->first));
    return out;
  };
  Seen seen;
  try {
    seen = co_await runtime::run_blocking(job, work.live, path);
  } catch (const std::exception&) {
    co_return std::nullopt;  // a cancelled or faulted read changes nothing
  }
  Disk& disk = seen.disk;
  const std::string* held = work.tree.get(path);
  if ((held && disk && *held == disk->first) || (!held && !disk)) {
    work.live_seen.insert_or_assign(path, std::move(seen.digest));
    co_return std::nullopt;
  }
  take_disk(work, path, std::move(disk));
  co_return fmt_notice(path);
}

std::optional<std::string> live_kept_notice(const Work& work, std::string_view path) {
  if (!work.live_kept.contains(path)) return std::nullopt;
  return fmt_notice(path);
}

std::string take_unwritten_notice(Work& work) {
  std::string out;
  for (const auto& [path, why] : work.unwritten)
    out += fmt::format("{}Your write of {} did not reach the workspace: {}.", out.empty() ? "" : "\n", path,
                       why);
  work.unwritten.clear();
  return out;
}

ChangeList result_changes(const Work& work) {
  if (!work.live) return work.tree.changes_from(work.base);
  ChangeList out;
  for (const auto& [path, bytes] : work.touched) {
    const std::string* before = work.base.get(path);
    if (!before) {
      if (bytes) out.emplace_back(path, bytes);
    } else if (!bytes || *bytes != *before) {
      out.emplace_back(path, bytes);
    }
  }
  return out;
}

asio::awaitable<ChangeList> collect_changes(Work& work) {
  if (work.live) co_return result_changes(work);
  co_return co_await snapshots::changes_from(work.tree, work.base);
}

Result<std::optional<EngineError>> run_held(storage::Connection& c, std::vector<BatchJob>& jobs,
                                            const BatchStop& stop) {
  for (auto& job : jobs) {
    TRY(job(c));
    if (stop && *stop) return std::move(*stop);
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> held_blobs_ready(Work& work) {
  if (!work.held_blobs) co_return ok();
  const std::shared_ptr<HeldBlobs> held = work.held_blobs;
  // Stopped with the run, it throws: the commit that ends the run waits again.
  co_await held->store->wait();
  work.held_blobs.reset();
  auto done = std::move(held->store->value());
  if (held->store->thrown() || !done) {
    // The row is not written, nor anything held after it.
    work.batch.erase(work.batch.begin() + static_cast<std::ptrdiff_t>(std::min(held->at, work.batch.size())),
                     work.batch.end());
    work.batch_stop.reset();
    if (held->store->thrown()) std::rethrow_exception(held->store->thrown());
    co_return std::unexpected(std::move(done.error()));
  }
  work.held_named = std::move(done->named);
  *held->row = std::move(*done);
  co_return ok();
}

void batch_committed(Work& work, const BatchStop& stop, bool committed) {
  auto named = std::exchange(work.held_named, std::nullopt);
  // A refused row set its stop and was rolled back to its savepoint.
  if (committed && named && !(stop && *stop)) work.stored_blobs = std::move(*named);
}

asio::awaitable<Result<void>> finish_committed(Work& work) {
  if (!work.finishing) co_return ok();
  const auto commit = work.finishing->commit;
  // Stopped with the run, it throws: the commit that ends the run waits again.
  co_await commit->wait();
  Work::FinishInFlight owed = std::move(*work.finishing);
  work.finishing.reset();
  if (commit->thrown()) std::rethrow_exception(commit->thrown());
  if (commit->value()) co_return ok();
  auto held_r = owed.failed(work.items, std::move(commit->value().error()));
  auto held = CO_TRY(std::move(held_r));
  // Everything the batch holds came after the call.
  const std::size_t n = held.size();
  work.batch.insert(work.batch.begin(), std::make_move_iterator(held.begin()),
                    std::make_move_iterator(held.end()));
  if (work.held_blobs) work.held_blobs->at += n;
  ++work.mends;
  co_return ok();
}

asio::awaitable<Result<void>> commit_batch(Engine& engine, Work& work) {
  auto finished = co_await finish_committed(work);
  CO_TRY(std::move(finished));
  auto ready = co_await held_blobs_ready(work);
  CO_TRY(std::move(ready));
  if (work.batch.empty()) co_return ok();
  // One pool job for the whole transaction: the rows held back are at hand.
  auto run = [](storage::Connection& c, std::vector<BatchJob>& jobs, const BatchStop& stop) {
    return run_held(c, jobs, stop);
  };
  const BatchStop stop = work.batch_stop;
  auto ran =
      co_await engine.storage().write(run, std::exchange(work.batch, {}), std::exchange(work.batch_stop, {}));
  batch_committed(work, stop, ran.has_value());
  auto stopped = CO_TRY(std::move(ran));
  if (stopped) co_return std::unexpected(std::move(*stopped));
  co_return ok();
}

void defer_event(Work& work, tarn_domain::api::Event event) {
  work.batch.push_back([event = std::move(event)](storage::Connection& c) -> Result<void> {
    TRY(events::push(c, event));
    return ok();
  });
}

namespace {

using Stored = CheckpointBlob;
using Row = CheckpointRow;

struct Change {
  std::string path;
  std::optional<snapshots::SharedBytes> bytes;
  std::uint32_t mode = 0;
};

// Reads no file of the working tree: the tree may be lent out meanwhile.
asio::awaitable<Result<Row>> put_blobs(Engine& engine, std::set<std::string, std::less<>> known,
                                       std::vector<Change> changes) {
  auto self = engine.shared_from_this();
  auto job = [](auto& self, auto& changes, auto& known) -> Result<std::vector<Stored>> {
    std::vector<Stored> out;
    out.reserve(changes.size());
    for (auto& c : changes) {
      if (!c.bytes) {
        out.push_back(Stored{std::move(c.path), std::nullopt, 0, 0});
        continue;
      }
      std::string digest = c.bytes->digest();
      const bool fresh = !known.contains(digest);
      if (fresh) digest = TRY(self->storage().blobs().put(std::string_view(c.bytes->str())));
      out.push_back(Stored{std::move(c.path), std::move(digest), c.mode, c.bytes->size(), fresh});
    }
    return out;
  };
  Row row;
  // A turn that changed nothing has no blob to store: no pool job for it.
  if (!changes.empty()) {
    auto stored_r = co_await runtime::run_blocking(job, self, std::move(changes), std::move(known));
    row.stored = CO_TRY(std::move(stored_r));
  }
  nlohmann::json array = nlohmann::json::array();
  for (const auto& s : row.stored) {
    // Objects are sorted by key: "digest", "mode", "path".
    array.push_back({{"digest", s.digest ? nlohmann::json(*s.digest) : nlohmann::json(nullptr)},
                     {"mode", s.mode},
                     {"path", s.path}});
    if (s.digest) row.named.insert(*s.digest);
  }
  row.changes = array.dump();
  co_return row;
}

// What a checkpoint row records besides its files: the counters, and how
// many conversation items its files already hold the effects of (a result
// stored after them is not in the row).
struct RowFacts {
  std::uint32_t turn = 0;
  std::uint32_t repairs = 0;
  std::int64_t covers_to = 0;
};

RowFacts row_facts(const Work& work) {
  return RowFacts{work.turns, work.repairs, static_cast<std::int64_t>(work.items.size())};
}

// The checkpoint's own statements, rolled back alone when refused: the outer
// result fails the transaction, the inner one is the checkpoint's.
Result<Result<void>> write_row(storage::Connection& c, const std::vector<Stored>& stored,
                               const std::string& text, const std::string& task, const RowFacts& facts) {
  TRY(c.execute("SAVEPOINT checkpoint"));
  auto written = [&]() -> Result<void> {
    auto now = clock_ms();
    for (const auto& s : stored) {
      if (!s.digest || !s.fresh) continue;
      TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", *s.digest,
                    static_cast<std::int64_t>(s.size), now));
    }
    // An upsert, not a REPLACE: the row keeps its place, so its index entry
    // is not deleted and written again on every turn.
    TRY(c.execute(
        "INSERT INTO agent_checkpoints (task_id, turn, repairs, changes, at_ms, covers_to) VALUES (?, ?, ?, "
        "?, ?, ?) ON CONFLICT(task_id) DO UPDATE SET turn = excluded.turn, repairs = excluded.repairs, "
        "changes = excluded.changes, at_ms = excluded.at_ms, covers_to = excluded.covers_to",
        task, static_cast<std::int64_t>(facts.turn), static_cast<std::int64_t>(facts.repairs), text, now,
        facts.covers_to));
    return ok();
  }();
  if (!written) TRY(c.execute("ROLLBACK TO checkpoint"));
  TRY(c.execute("RELEASE checkpoint"));
  return written;
}

// The checkpoint's blobs and its row, after the rows held back, in one
// transaction, written in one pool job: everything it writes is at hand.
asio::awaitable<Result<void>> store_checkpoint(Engine& engine, const RunFacts& ctx, Work& work,
                                               std::vector<Change> changes, RowFacts facts) {
  auto finished = co_await finish_committed(work);
  CO_TRY(std::move(finished));
  auto ready = co_await held_blobs_ready(work);
  CO_TRY(std::move(ready));
  // The held row, if any, commits before this one in the same transaction:
  // its blobs need not be stored again.
  auto known = work.held_named.value_or(work.stored_blobs);
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto putting = put_blobs(engine, std::move(known), std::move(changes));
  auto row_r = co_await std::move(putting);
  auto row = CO_TRY(std::move(row_r));
  // The rows held back commit even when the checkpoint's own statements
  // fail: they are what came before it. The job's result is the checkpoint's
  // (its statements were rolled back to their savepoint when it failed).
  auto write = [](storage::Connection& c, auto& pending, auto& stop, auto& stored, auto& text, auto& task,
                  auto& facts) -> Result<Result<void>> {
    auto stopped = TRY(run_held(c, pending, stop));
    if (stopped) return Result<void>(std::unexpected(std::move(*stopped)));
    return write_row(c, stored, text, task, facts);
  };
  const BatchStop stop = work.batch_stop;
  auto done_r = co_await engine.storage().write(write, std::exchange(work.batch, {}),
                                                std::exchange(work.batch_stop, {}), std::move(row.stored),
                                                std::move(row.changes), ctx.task_id, facts);
  batch_committed(work, stop, done_r.has_value());
  auto done = CO_TRY(std::move(done_r));
  CO_TRY(std::move(done));
  work.stored_blobs = std::move(row.named);
  co_return ok();
}

// The checkpoint's row held in work.batch; its blobs are stored on the pool
// meanwhile, and the row joins the commit that takes it once they are.
asio::awaitable<Result<void>> hold_row(Engine& engine, const RunFacts& ctx, Work& work,
                                       std::vector<Change> changes) {
  // One held row at a time: an earlier one commits first.
  auto ready = co_await held_blobs_ready(work);
  CO_TRY(std::move(ready));
  if (work.batch_stop) {
    auto held = co_await commit_batch(engine, work);
    CO_TRY(std::move(held));
  }
  // Named, as every temporary below: GCC 12 destroys a temporary inside co_await twice.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto held = std::make_shared<HeldBlobs>();
  auto stop = std::make_shared<std::optional<EngineError>>();
  held->at = work.batch.size();
  work.batch.push_back([stop, row = held->row, task = ctx.task_id,
                        facts = row_facts(work)](storage::Connection& c) -> Result<void> {
    if (!*row) return ok();
    auto written = TRY(write_row(c, (*row)->stored, (*row)->changes, task, facts));
    if (!written) *stop = std::move(written.error());
    return ok();
  });
  work.batch_stop = std::move(stop);
  work.held_blobs = held;
  // A turn that changed nothing has nothing to wait for.
  const bool none = changes.empty();
  auto store = put_blobs(engine, work.stored_blobs, std::move(changes));
  if (none) {
    auto row = co_await std::move(store);
    held->store = runtime::Started<Result<Row>>::ended(ex, std::move(row));
    co_return ok();
  }
  held->store = runtime::Started<Result<Row>>::start(ex, std::move(store));
  co_return ok();
}

// What the checkpoint lists: the tree's own buffers, not copies. Their kept
// digests name the blobs the last checkpoint of this run holds already,
// which are not put again.
asio::awaitable<std::vector<Change>> checkpoint_changes(Work& work) {
  std::vector<Change> changes;
  if (work.live) {
    for (auto& [path, bytes] : result_changes(work)) {
      Change c{.path = std::move(path)};
      if (bytes) {
        c.mode = work.tree.mode(c.path).value_or(tree::NEW_FILE_MODE);
        c.bytes = snapshots::SharedBytes(std::move(*bytes));
      }
      changes.push_back(std::move(c));
    }
  } else {
    for (auto& path : co_await snapshots::changed_paths(work.tree, work.base)) {
      Change c{.path = std::move(path)};
      if (auto it = work.tree.files().find(c.path); it != work.tree.files().end()) {
        c.bytes = it->second.contents;
        c.mode = it->second.mode;
      }
      changes.push_back(std::move(c));
    }
  }
  co_return changes;
}

// The tree's digest, which the next model call records, is made on the pool
// while `store` waits for the checkpoint's blobs (and its row) to reach the
// disk, so that call finds it kept; the tree is lent out until then.
asio::awaitable<Result<void>> beside_digest(Work& work, asio::awaitable<Result<void>> store) {
  using namespace asio::experimental::awaitable_operators;
  auto both = snapshots::digest(work.tree) && std::move(store);
  auto [digested, stored] = co_await std::move(both);
  (void)digested;
  co_return stored;
}

}  // namespace

asio::awaitable<Result<void>> checkpoint(Engine& engine, const RunFacts& ctx, Work& work,
                                         std::optional<std::uint32_t> turn) {
  RowFacts facts = row_facts(work);
  if (turn) facts.turn = *turn;
  auto changes = co_await checkpoint_changes(work);
  auto store = store_checkpoint(engine, ctx, work, std::move(changes), facts);
  co_return co_await beside_digest(work, std::move(store));
}

asio::awaitable<Result<void>> hold_checkpoint(Engine& engine, const RunFacts& ctx, Work& work) {
  if (work.live) co_return co_await checkpoint(engine, ctx, work);
  auto changes = co_await checkpoint_changes(work);
  auto hold = hold_row(engine, ctx, work, std::move(changes));
  co_return co_await beside_digest(work, std::move(hold));
}

}  // namespace tarn_engine::agent

// Keeping a run's task tree, its real workspace and the stored record of its
// changes in step: capture the workspace into a tree, flush the paths changed
// since the last flush back out, serve live runs that edit the project folder
// itself, list what the run changed against its baseline, and store that list
// as the task's one checkpoint row (what an interrupted run resumes from).
// All run inside the run's task; file work goes to the blocking pool with
// copies, so the tree is never touched from two threads.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::sandbox {
class PendingCapture;
}

namespace tarn_engine::agent {

struct RunFacts;

// (path, bytes or none when deleted), in path order.
using ChangeList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The project folder (live mode) or the sandbox workspace, as a tree. A
// sandbox failure is SANDBOX_UNAVAILABLE, AFTER_BACKOFF. The run's tree is
// lent to the pool meanwhile (the capture shares its buffers).
boost::asio::awaitable<Result<tree::TaskTree>> capture_tree(Engine& engine, Work& work);
// A capture of the sandbox workspace begun before a command changes it, read
// by the `capture_tree` below once the command ended; none in live mode.
// One never read is the caller's to drop.
boost::asio::awaitable<std::shared_ptr<sandbox::PendingCapture>> begin_capture(Engine& engine,
                                                                               const Work& work);
// `capture_tree` through what `begin_capture` made (none: a plain capture).
boost::asio::awaitable<Result<tree::TaskTree>> capture_tree(Engine& engine, Work& work,
                                                            std::shared_ptr<sandbox::PendingCapture> ahead);
// The tree of captured files, made on the blocking pool with its digest kept,
// holding the buffers of `was` where its bytes are the same.
boost::asio::awaitable<tree::TaskTree> hashed_tree(std::vector<tree::FileEntry> entries,
                                                   tree::TaskTree was = {});
// A copy of `tree`, made on the blocking pool: copying a large tree's index
// would hold the engine thread for milliseconds. The tree is lent meanwhile.
boost::asio::awaitable<tree::TaskTree> copied_tree(tree::TaskTree& tree);
// `count` copies of `tree`, the same way in one job.
boost::asio::awaitable<std::vector<tree::TaskTree>> copied_trees(tree::TaskTree& tree, std::size_t count);
// Writes the dirty paths out; `dirty` is cleared only on success. In live
// mode a path whose disk no longer holds what the run last saw is left as it
// is: the tree takes the disk's version and the path joins `live_kept`.
boost::asio::awaitable<Result<void>> flush(Engine& engine, Work& work);
// Live mode: records the dirty paths' content in `touched` and takes a
// checkpoint holding them, then flushes.
boost::asio::awaitable<Result<void>> live_flush(Engine& engine, const RunFacts& ctx, Work& work);
// `live_flush` in live mode, else `flush`.
boost::asio::awaitable<Result<void>> write_out(Engine& engine, const RunFacts& ctx, Work& work);
// Live mode: when the user changed `path` on disk since the tree saw it, the
// tree takes the disk's version and the notice for the model is returned.
// Never fails: an unreadable file counts as absent.
boost::asio::awaitable<std::optional<std::string>> live_unchanged(Engine& engine, Work& work,
                                                                  std::string path);
// Why a file of its own cannot be written at `path` where the flush will
// write it: a link, a folder or another kind of file that a command left
// there, which the tree, holding regular files only, does not know. The text
// is the model's; none when the write may go ahead.
boost::asio::awaitable<std::optional<std::string>> write_refusal(Engine& engine, const Work& work,
                                                                 std::string path);
// Live mode: the same notice when the last flush left `path` as the person
// saved it.
std::optional<std::string> live_kept_notice(const Work& work, std::string_view path);
// The model's notice of every write in Work::unwritten, which it empties.
std::string take_unwritten_notice(Work& work);
ChangeList result_changes(const Work& work);
// The same, the comparison of the whole tree with its baseline made on the
// blocking pool.
boost::asio::awaitable<ChangeList> collect_changes(Work& work);
// The whole difference from the baseline as the task's checkpoint row,
// committed with the rows work.batch holds. The row names the conversation
// items its files cover (all of work.items) and the turn they are as of:
// `turn`, else work.turns.
boost::asio::awaitable<Result<void>> checkpoint(Engine& engine, const RunFacts& ctx, Work& work,
                                                std::optional<std::uint32_t> turn = std::nullopt);
// The same row held in work.batch, for the next commit to store with what
// follows it; its new blobs are being stored meanwhile (held_blobs_ready). For a turn the model goes on
// from: the next turn's first commit, made before its request leaves, is the
// checkpoint's. A refused row stops that commit after the rows before it.
boost::asio::awaitable<Result<void>> hold_checkpoint(Engine& engine, const RunFacts& ctx, Work& work);
// The blobs of the checkpoint held in work.batch on disk, its row then ready
// to commit; when they could not be stored, the row and what was held after
// it are dropped and the store's error is answered. Every commit of the held
// rows waits here first.
boost::asio::awaitable<Result<void>> held_blobs_ready(Work& work);
// After the commit that took work.batch and `stop` (its batch_stop then):
// the held checkpoint's blobs count as stored (Work::stored_blobs) only when
// its row committed.
void batch_committed(Work& work, const BatchStop& stop, bool committed);
// Waits for the finish the run left committing (Work::finishing); what it
// failed to store is put first in work.batch.
boost::asio::awaitable<Result<void>> finish_committed(Work& work);
// Commits the rows work.batch holds in one write transaction (none: nothing
// to do); their events are published once it commits.
boost::asio::awaitable<Result<void>> commit_batch(Engine& engine, Work& work);
// Runs the held rows in order, on a write transaction's connection; the
// error of a held checkpoint row the database refused, where they stopped.
Result<std::optional<error::EngineError>> run_held(storage::Connection& c, std::vector<BatchJob>& jobs,
                                                   const BatchStop& stop);
// Adds the appending of `event` to work.batch.
void defer_event(Work& work, tarn_domain::api::Event event);

// The live project folder's files as a tree (blocking; file policy applied).
Result<tree::TaskTree> read_live_tree(const workspace::Workspace& ws);

}  // namespace tarn_engine::agent

// The indexer task of one workspace: commands in, batches out.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <variant>

#include "domain/api/events.hpp"
#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/index/extract_memo.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/platform/file_events.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::index {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using error::EngineError;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// A changed path whose last part is one of these names turns its batch into a full scan in
// run_loop, whatever folder it lies in.
constexpr std::string_view CONFIG_NAMES[] = {"setup.cfg",     "Cargo.toml",    "Cargo.lock",
                                             "package.json",  "tsconfig.json", "jsconfig.json",
                                             "pyproject.toml"};

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::int64_t)>;

// The one-shot answer of a flush. Dropped unanswered, it tells the waiter so.
class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplyChannel> chan) : chan_(std::move(chan)) {}
  // Moving leaves the source with a null chan_, so the moved-from object's destructor sends
  // nothing. Declaring this constructor also removes the copy constructor, so two Reply objects
  // cannot answer the same channel.
  Reply(Reply&& o) noexcept : chan_(std::move(o.chan_)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (chan_) chan_->try_send(asio::error::broken_pipe, std::int64_t{0});
  }
  // Letting go of the channel after the send keeps the destructor from sending broken_pipe on top
  // of a real answer. A second call finds chan_ null and does nothing.
  void answer(std::int64_t generation) {
    if (chan_) chan_->try_send(boost::system::error_code{}, generation);
    chan_.reset();
  }

 private:
  std::shared_ptr<ReplyChannel> chan_;
};

}  // namespace

struct Cmd {
  struct Paths {
    std::vector<std::string> paths;
  };
  struct Rescan {};
  struct Flush {
    // Held by shared pointer because Reply cannot be copied. When the last holder goes away
    // unanswered, for example a command dropped from the queue, the Reply destructor wakes the
    // flush with an error.
    std::shared_ptr<Reply> reply;
  };
  std::variant<Paths, Rescan, Flush> what;
};

struct Channel {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, Cmd)>;
  Channel(asio::any_io_executor ex, std::size_t capacity) : chan(std::move(ex), capacity) {}
  Chan chan;

  // Returns at once: false means the queue is full or closed and the command was not taken.
  // Callers that must not lose a change fall back to rescan_now.
  bool try_put(Cmd cmd) { return chan.try_send(boost::system::error_code{}, std::move(cmd)); }
};

namespace {

// What the indexer's coroutine needs, moved into run so that it does not depend on the
// IndexHandle's lifetime. pending, skipped and cancel are shared with the handle, which reads or
// triggers them from outside.
struct Ctx {
  std::string workspace_id;
  std::shared_ptr<workspace::Workspace> workspace;
  std::shared_ptr<storage::Pool> pool;
  std::shared_ptr<OpenBuffers> documents;
  // Weak, so a running indexer does not keep the engine alive; notify skips the call once the
  // engine is gone.
  std::weak_ptr<Engine> engine;
  std::shared_ptr<std::atomic<bool>> pending;
  // The mutex and the number it guards: how many files the last full scan left out because of
  // WALK_LIMIT. Lock first before touching second.
  std::shared_ptr<std::pair<std::mutex, std::uint32_t>> skipped;
  ExclusionReason excluded;
  CancellationToken cancel;
};

struct Parsed {
  std::string path;
  std::string file_digest;
  cst::FileSymbols symbols;
  // Where the content came from, "buffer" or "disk" as set by current_content, not the text of the
  // file.
  std::string source;
  std::uint64_t byte_length = 0;
  std::int64_t parse_micros = 0;
};

struct Job {
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::string digest;
  std::string source;
  cst::Lang lang;
  std::uint64_t length = 0;
  // When set, the parser is not run: the file gets a row with the state too_large and no extracted
  // symbols.
  bool too_large = false;
};

// An empty ExclusionReason excludes nothing. Folders are tested by asking about a made-up child,
// such as "build/x" for the folder "build", because the rule is asked about file paths.
bool is_excluded(ExclusionReason excluded, std::string_view path) {
  return excluded && excluded(path).has_value();
}

// Sleeps unless the token is cancelled first; false when it was.
asio::awaitable<bool> pause(std::chrono::milliseconds d, const CancellationToken& token) {
  co_return co_await sleep_or_cancel(d, token);
}

// The flag is set before the send, and the send may fail: a full queue still holds commands, and
// the batch that takes them reads the flag and becomes a full scan. The command matters when the
// queue is empty and the loop sleeps.
void rescan_now(Channel& ch, std::atomic<bool>& rescan) {
  rescan.store(true);
  ch.try_put(Cmd{Cmd::Rescan{}});
}

// The watcher's handler: on the watcher's thread, sends that never wait.
void watch_root(Channel& ch, std::atomic<bool>& rescan, const fs::path& root, const fs::path& canonical,
                std::expected<platform::FileEvent, std::string> event) {
  // An error says nothing about which paths changed, so only a full scan can bring the index back
  // in step.
  if (!event) {
    rescan_now(ch, rescan);
    return;
  }
  // Reads change no content, but an event that also asks for a rescan must still get through.
  if (event->access_only && !event->rescan) return;
  if (event->rescan) rescan.store(true);
  std::vector<std::string> paths;
  for (const fs::path& p : event->paths) {
    fs::path rel;
    // An event may spell the path from the resolved root or from the root as configured, so both
    // are tried. With the base /w, /w/src/a.cpp gives src/a.cpp and is taken, while /other/x gives
    // ../other/x and is refused.
    for (const fs::path* base : {&canonical, &root}) {
      auto r = p.lexically_relative(*base);
      if (!r.empty() && *r.begin() != "..") {
        rel = std::move(r);
        break;
      }
    }
    // Empty means the path lies under neither base, and "." is the root itself; neither names an
    // entry that could be indexed.
    if (rel.empty() || rel == ".") continue;
    std::string text = rel.generic_string();
    if (!tarn_domain::json::valid_utf8(text)) continue;
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!paths::validate(text, false)) continue;
    paths.push_back(std::move(text));
  }
  // If the queue has no room, the individual paths are given up and replaced by a full scan, so no
  // change is lost and the watcher's thread is not held.
  if (!paths.empty() && !ch.try_put(Cmd{Cmd::Paths{std::move(paths)}})) rescan_now(ch, rescan);
  // Sent even when no path survived the filters, since the flag set above does not wake a loop
  // that is waiting on its channel.
  if (event->rescan) ch.try_put(Cmd{Cmd::Rescan{}});
}

Result<std::int64_t> read_generation(Connection& c, std::string_view workspace_id) {
  auto g = TRY(c.query_optional<std::int64_t>("SELECT generation FROM index_state WHERE workspace_id = ?",
                                              workspace_id));
  // A workspace without a row counts as generation 0, so its first transaction publishes
  // generation 1.
  return g.value_or(0);
}

Result<void> insert_file(Connection& c, std::string_view workspace_id, std::int64_t generation,
                         const Parsed& p) {
  const cst::FileSymbols& fs = p.symbols;
  // Plain inserts with no conflict clause: the caller deletes the old rows of this path first, in
  // the same transaction, so that readers see either the old file or the new one.
  TRY(c.execute(
      "INSERT INTO index_files (workspace_id, path, generation, file_digest, language, grammar_version, "
      "parse_state, error_nodes, depth_limited, symbol_count, byte_length, parse_micros, source)\n"
      "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      workspace_id, p.path, generation, p.file_digest, fs.lang.name(), fs.lang.grammar_version(),
      cst::to_string(fs.state), fs.error_nodes, fs.depth_limited,
      static_cast<std::int64_t>(fs.symbols.size()), static_cast<std::int64_t>(p.byte_length), p.parse_micros,
      p.source));
  // All ids are made before any row is written, because s.parent is an index into the same symbol
  // list. A symbol with parent 0 stores ids[0] as its parent_id, wherever the parent stands in the
  // list.
  std::vector<std::string> ids;
  ids.reserve(fs.symbols.size());
  for (const cst::Symbol& s : fs.symbols)
    ids.push_back(symbol_id(workspace_id, p.path, s.kind, s.qualified_name, s.ordinal));
  for (std::size_t i = 0; i < fs.symbols.size(); ++i) {
    const cst::Symbol& s = fs.symbols[i];
    std::optional<std::string> parent;
    if (s.parent) parent = ids[*s.parent];
    // A symbol without a body or doc comment gets NULL in both of that span's columns rather than
    // an offset of 0, which would be a valid position.
    auto start = [](const std::optional<cst::Span>& sp) -> std::optional<std::int64_t> {
      if (!sp) return std::nullopt;
      return sp->start_byte;
    };
    auto end = [](const std::optional<cst::Span>& sp) -> std::optional<std::int64_t> {
      if (!sp) return std::nullopt;
      return sp->end_byte;
    };
    std::optional<std::int64_t> name_row, name_col;
    if (s.name_span) {
      name_row = s.name_span->start_row;
      name_col = s.name_span->start_col;
    }
    TRY(c.execute(
        "INSERT INTO symbols (workspace_id, symbol_id, path, generation, language, kind, name, "
        "qualified_name, "
        "parent_id, ordinal,\n"
        "                full_start, full_end, full_start_row, full_start_col, full_end_row, full_end_col, "
        "sig_start, sig_end,\n"
        "                body_start, body_end, doc_start, doc_end, signature, body_digest, file_digest, "
        "name_start_row, name_start_col)\n"
        "             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        workspace_id, ids[i], p.path, generation, fs.lang.name(), s.kind, s.name, s.qualified_name, parent,
        s.ordinal, s.full.start_byte, s.full.end_byte, s.full.start_row, s.full.start_col, s.full.end_row,
        s.full.end_col, s.sig.start_byte, s.sig.end_byte, start(s.body), end(s.body), start(s.doc),
        end(s.doc), s.signature, s.body_digest, p.file_digest, name_row, name_col));
  }
  return ok();
}

// The parse jobs of one batch, at most PARSE_JOBS running at once. Jobs are
// added while the batch still reads further files, so the batch holds the
// bytes of its running jobs only; results come back in the order jobs were
// added.
class ParseJobs {
 public:
  std::size_t size() const { return state_->results.size(); }

  // Waits for a free place, then starts the job on the blocking pool.
  asio::awaitable<void> add(Job job) {
    auto ex = co_await asio::this_coro::executor;
    // Made on the first add, because the channel needs the executor of the running coroutine.
    // finish can skip it when no job was added, since running_ is then 0.
    if (!done_) done_ = std::make_shared<Done>(ex, PARSE_JOBS);
    // running_ counts jobs whose end has not been received yet, not those still parsing. When the
    // limit is reached, one receive frees one place; which job ended does not matter, so the index
    // it carries is ignored.
    if (running_ == PARSE_JOBS) {
      co_await done_->async_receive(asio::use_awaitable);
      --running_;
    }
    // The slot is reserved before the job starts, so a job that ends early still lands at its own
    // index. If jobs 0, 1 and 2 end in the order 2, 0, 1, the results still read 0, 1, 2.
    const std::size_t i = state_->results.size();
    state_->results.emplace_back();
    ++running_;
    auto work = [](Job& job) {
      Parsed p;
      p.path = job.path;
      p.file_digest = job.digest;
      p.source = job.source;
      p.byte_length = job.length;
      const auto t0 = std::chrono::steady_clock::now();
      // A file over the size limit is still recorded with its language and digest, so the next
      // batch finds it unchanged and does not queue it again.
      if (job.too_large) {
        p.symbols.lang = job.lang;
        p.symbols.state = cst::ParseState::too_large;
      } else {
        p.symbols = cst::extract(job.lang, job.bytes, PARSE_BUDGET);
        // For a run's own index over the same project, which often starts meanwhile.
        remember_extract(job.lang, job.digest, p.symbols);
      }
      const auto elapsed = std::chrono::steady_clock::now() - t0;
      p.parse_micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
      return p;
    };
    // The task shares ownership of the state and the channel, so it can end normally even if the
    // ParseJobs object was destroyed because the batch returned early with an error.
    auto task = [work, job = std::move(job), state = state_, done = done_,
                 i]() mutable -> asio::awaitable<void> {
      try {
        Parsed parsed = co_await runtime::run_blocking(work, std::move(job));
        state->results[i] = std::move(parsed);
      } catch (...) {
        // Nothing may leave a detached coroutine here: the failure becomes a flag, and the send
        // below still happens. Without that send, finish would wait forever for this job.
        state->failed = true;
      }
      done->try_send(boost::system::error_code{}, i);
    };
    asio::co_spawn(ex, std::move(task), asio::detached);
  }

  // Every result, once all jobs ended; "parser task failed" when one threw.
  asio::awaitable<Result<std::vector<Parsed>>> finish() {
    while (running_ > 0) {
      co_await done_->async_receive(asio::use_awaitable);
      --running_;
    }
    // Looked at only after all jobs have reported, so none can still set it. It also guards the
    // gathering below, which dereferences each slot: a failed job leaves its slot empty.
    if (state_->failed)
      co_return std::unexpected(
          EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER, "parser task failed"));
    // Gathered on the pool: for a full scan that is tens of thousands of
    // moves into megabytes of fresh memory.
    auto gather = [](std::deque<std::optional<Parsed>>& results) {
      std::vector<Parsed> out;
      out.reserve(results.size());
      for (auto& r : results) out.push_back(std::move(*r));
      results.clear();
      return out;
    };
    // Leaves an empty deque behind, so size() is 0 after finish and the object no longer holds
    // parsed data.
    auto results = std::exchange(state_->results, {});
    co_return co_await runtime::run_blocking(gather, std::move(results));
  }

 private:
  using Done = asio::experimental::channel<void(boost::system::error_code, std::size_t)>;
  struct State {
    // A deque: growing it moves none of the results already in.
    std::deque<std::optional<Parsed>> results;
    bool failed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<Done> done_;  // one send per finished job, never more than PARSE_JOBS waiting
  std::size_t running_ = 0;
};

void notify(const Ctx& ctx) {
  if (auto engine = ctx.engine.lock()) engine->notify_events();
}

// One batch: what changed, parse it, write it.
asio::awaitable<Result<void>> process(Ctx& ctx, std::set<std::string> paths, bool full) {
  using Known = std::map<std::string, std::pair<std::string, std::string>>;
  struct Start {
    // Path to digest and grammar version, as stored by earlier batches. Being sorted by path, it
    // lets the files below a folder be found as one run of neighbours.
    Known known;
    bool stale = false;
  };
  auto read_start = [](Connection& c, auto& id) -> Result<Start> {
    Start s;
    auto st =
        TRY(c.query("SELECT path, file_digest, grammar_version FROM index_files WHERE workspace_id = ?", id));
    while (TRY(st.step())) s.known.emplace(st.row().text(0), std::pair{st.row().text(1), st.row().text(2)});
    auto version = TRY(c.query_optional<std::string>(
        "SELECT extractor_version FROM index_state WHERE workspace_id = ?", id));
    // Rows made by another extractor version cannot be kept, even where the file is the same. With
    // no index_state row there is nothing to compare, and the workspace is not stale.
    s.stale = version && *version != cst::EXTRACTOR_VERSION;
    return s;
  };
  auto start_r = co_await storage::with_connection(ctx.pool, read_start, ctx.workspace_id);
  auto start = CO_TRY(std::move(start_r));
  const Known& known = start.known;
  const bool stale = start.stale;
  // Staleness concerns every stored file, not just the paths that were reported, so the batch must
  // visit the whole tree.
  if (stale) full = true;

  std::set<std::string> candidates;
  // Both hold a node per file of the project: given up on the pool.
  runtime::FreedOnPool freed{start.known, candidates};
  if (full) {
    // The set of a full scan's paths is made on the pool with the walk:
    // sorting tens of thousands of paths would hold the engine thread.
    auto walking = [](std::shared_ptr<workspace::Workspace>& ws, ExclusionReason& excluded, Known& known) {
      auto walked = walk(*ws, "", WALK_LIMIT, excluded);
      std::set<std::string> found(std::make_move_iterator(walked.first.begin()),
                                  std::make_move_iterator(walked.first.end()));
      // Files already in the index are added although the walk did not find them. This is how a
      // full scan notices deletions: such a path has no content below and goes to the removals.
      for (const auto& [path, _] : known) found.insert(path);
      return std::pair{std::move(found), walked.second};
    };
    std::shared_ptr<workspace::Workspace> ws = ctx.workspace;
    ExclusionReason excluded = ctx.excluded;
    auto walked = co_await runtime::lend_blocking(walking, ws, excluded, start.known);
    {
      std::lock_guard lock(ctx.skipped->first);
      // Replaced by each full scan; a batch of single paths leaves the count of the last scan in
      // place.
      ctx.skipped->second = static_cast<std::uint32_t>(walked.second);
    }
    candidates = std::move(walked.first);
  }
  for (const std::string& p : paths) {
    // A path may name a folder that was deleted or renamed, with no event for the files in it. The
    // slash keeps neighbours out: for "src/a" the search starts at "src/a/", taking "src/a/x.cpp"
    // and leaving "src/ab.cpp".
    const std::string under = p + "/";
    for (auto it = known.lower_bound(under); it != known.end() && it->first.starts_with(under); ++it)
      candidates.insert(it->first);
    if (cst::Lang::from_path(p)) candidates.insert(p);
    // The opposite case: a folder that appeared, perhaps moved in whole, is walked to find its
    // files. Anything that is not an existing folder yields an empty list.
    auto look = [](auto& ws, auto& p, auto& ex) -> std::vector<std::string> {
      auto kind = ws->kind(p);
      if (!kind || !*kind || **kind != workspace::EntryKind::dir) return {};
      if (is_excluded(ex, p + "/x")) return {};
      return walk(*ws, p, WALK_LIMIT, ex).first;
    };
    auto below = co_await runtime::run_blocking(look, ctx.workspace, p, ctx.excluded);
    candidates.insert(below.begin(), below.end());
  }

  ParseJobs jobs;
  std::vector<std::string> removals;
  for (const std::string& path : candidates) {
    const auto lang = cst::Lang::from_path(path);
    if (!lang || is_excluded(ctx.excluded, path)) continue;
    auto content_r = co_await current_content(ctx.documents.get(), ctx.workspace, ctx.workspace_id, path);
    auto content = CO_TRY(std::move(content_r));
    // The file is gone or is no longer something to index. Only a path with stored rows needs a
    // removal; for others nothing is written.
    if (!content) {
      if (known.contains(path)) removals.push_back(path);
      continue;
    }
    if (content->source == "denied") {
      // Passed over like an excluded file: its rows stay, the rest goes on.
      util::log_line(fmt::format("index: {} cannot be read: permission denied", path));
      continue;
    }
    std::string digest = std::move(content->digest);
    // A file is skipped only if both its digest and the grammar version match the stored row, so a
    // new grammar causes a new parse of unchanged bytes. When stale, the comparison is left out
    // and each readable file is parsed again.
    if (!stale) {
      auto it = known.find(path);
      if (it != known.end() && it->second.first == digest && it->second.second == lang->grammar_version())
        continue;
    }
    Job job{.path = path,
            .bytes = std::move(content->bytes),
            .digest = std::move(digest),
            .source = std::move(content->source),
            .lang = *lang,
            .length = content->length,
            .too_large = content->too_large};
    auto adding = jobs.add(std::move(job));
    co_await std::move(adding);
  }
  // With nothing to write, the generation stays as it was and no event is sent, so a scan that
  // finds no change is invisible to readers.
  if (jobs.size() == 0 && removals.empty()) co_return ok();

  auto parsed_r = co_await jobs.finish();
  auto parsed_files = CO_TRY(std::move(parsed_r));
  // Shared with each transaction's job, which may outlive this pass.
  auto parsed = std::make_shared<const decltype(parsed_files)>(std::move(parsed_files));
  // The parsed files of a full scan are tens of thousands of allocations:
  // the pass's last reference is let go on the pool.
  runtime::FreedOnPool released{parsed};

  // Index of the first parsed file not yet written. Each round of the loop is one transaction that
  // commits a slice, so a large scan does not hold SQLite's write lock from start to end.
  std::size_t next = 0;
  for (;;) {
    // A stopped indexer writes no more: its successor may already be reading.
    if (ctx.cancel.is_cancelled()) co_return ok();
    // IMMEDIATE takes SQLite's write lock at the start, so no other writer can slip in between
    // reading the generation and storing the next one.
    auto tx_r = co_await storage::begin_transaction(ctx.pool, "BEGIN IMMEDIATE");
    auto tx = CO_TRY(std::move(tx_r));
    const auto began = std::chrono::steady_clock::now();
    // Named: GCC 12 destroys a lambda temporary inside co_await twice.
    auto next_generation = [](Connection& c, auto& id) { return read_generation(c, id); };
    auto gen_r = co_await tx.run(next_generation, ctx.workspace_id);
    // Each transaction gets a number of its own. A scan that starts at generation 7 and needs
    // three transactions publishes 8, 9 and 10.
    const std::int64_t generation = CO_TRY(std::move(gen_r)) + 1;
    const std::size_t removed = removals.size();
    auto remove = [](Connection& c, auto& id, auto& removals) -> Result<void> {
      for (const auto& p : removals) TRY(delete_file(c, id, p));
      return ok();
    };
    // All removals go into the first transaction; the list is cleared after the commit, so later
    // rounds delete nothing and report 0 removed files.
    auto removed_r = co_await tx.run(remove, ctx.workspace_id, removals);
    CO_TRY(std::move(removed_r));
    // The files of one transaction are written in one blocking job: a hop to
    // the pool and back per file cost more than most files' rows.
    // Writes from `next` on and returns how many it wrote.
    auto write = [](Connection& c, const std::string& id, std::int64_t generation, const auto& parsed,
                    std::size_t next, std::chrono::steady_clock::time_point began) -> Result<std::size_t> {
      std::size_t written = 0;
      while (next + written < parsed->size()) {
        // The time is checked only after the first file, so each transaction makes progress even
        // if the removals or one large file use up the whole slice. Without this the loop could
        // commit empty rounds forever.
        if (written > 0 && std::chrono::steady_clock::now() - began >= TX_SLICE) break;
        const auto& file = (*parsed)[next + written];
        TRY(delete_file(c, id, file.path));
        TRY(insert_file(c, id, generation, file));
        ++written;
        util::pause_point("index.file_written");
      }
      return written;
    };
    auto wrote = co_await tx.run(write, ctx.workspace_id, generation, parsed, next, began);
    const std::size_t written = CO_TRY(std::move(wrote));
    next += written;
    // True at once for a batch of removals only: the parsed list is empty, and 0 equals 0 after
    // the first transaction.
    const bool done = next == parsed->size();
    auto publish = [](Connection& c, auto& id, auto& generation, auto& done, auto& written,
                      auto& removed) -> Result<void> {
      // On an existing row the extractor version is moved forward only by the last transaction. If
      // a pass over stale rows is stopped halfway, the old version remains, the next batch is
      // stale again, and the files not reached are parsed then.
      TRY(
          c.execute("INSERT INTO index_state (workspace_id, generation, extractor_version, published_at_ms) "
                    "VALUES (?, ?, ?, "
                    "?)\n"
                    "             ON CONFLICT(workspace_id) DO UPDATE SET generation = excluded.generation, "
                    "published_at_ms "
                    "= excluded.published_at_ms,\n"
                    "                extractor_version = CASE WHEN ? THEN excluded.extractor_version ELSE "
                    "extractor_version END",
                    id, generation, cst::EXTRACTOR_VERSION, util::now_ms(), done));
      // Stored in the same transaction as the rows it announces, so the event exists exactly when
      // the change was committed.
      TRY(events::push(
          c, tarn_domain::api::Event::IndexUpdated{.workspace_id = id,
                                                   .generation = std::to_string(generation),
                                                   .files_changed = static_cast<std::uint32_t>(written),
                                                   .files_removed = static_cast<std::uint32_t>(removed)}));
      return ok();
    };
    auto published = co_await tx.run(publish, ctx.workspace_id, generation, done, written, removed);
    CO_TRY(std::move(published));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // Only after the commit: a listener woken earlier would not find the new event or rows yet.
    notify(ctx);
    if (done) co_return ok();
    util::pause_point("index.between_transactions");
    removals.clear();
    // Leaves other writers a gap between two slices. If the indexer is stopped here, the slices
    // already committed stay valid, each under its own generation.
    if (!co_await pause(TX_PAUSE, ctx.cancel)) co_return ok();
  }
}

// Folds one command into the batch being gathered: paths are merged without duplicates, any number
// of rescans becomes one, and each flush waits for the whole batch. The command is emptied and
// must not be used again.
void apply(Cmd& cmd, std::set<std::string>& paths, bool& full, std::vector<std::shared_ptr<Reply>>& replies) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Cmd::Paths>)
          paths.insert(c.paths.begin(), c.paths.end());
        else if constexpr (std::is_same_v<T, Cmd::Rescan>)
          full = true;
        else
          replies.push_back(std::move(c.reply));
      },
      cmd.what);
}

asio::awaitable<void> run_loop(Ctx& ctx, const std::shared_ptr<Channel>& rx,
                               const std::shared_ptr<std::atomic<bool>>& rescan,
                               std::optional<CancellationToken> predecessor,
                               std::optional<CancellationToken> tree_watched);

// ctx is taken by value so that it lives in this coroutine's frame; run_loop works on a reference
// to it for its whole life.
asio::awaitable<void> run(Ctx ctx, std::shared_ptr<Channel> rx, std::shared_ptr<std::atomic<bool>> rescan,
                          CancellationToken ended, std::optional<CancellationToken> predecessor,
                          std::optional<CancellationToken> tree_watched) {
  try {
    co_await run_loop(ctx, rx, rescan, std::move(predecessor), std::move(tree_watched));
  } catch (const std::exception& e) {
    util::log_line(fmt::format("index update failed: {}", e.what()));
  }
  // Waiting flushes learn that the indexer stopped; later sends fail.
  rx->chan.reset();
  rx->chan.close();
  // Comes last, after the loop has returned and the channel is closed: a successor waits for this
  // token before it starts to read or write.
  ended.cancel();
}

asio::awaitable<void> run_loop(Ctx& ctx, const std::shared_ptr<Channel>& rx,
                               const std::shared_ptr<std::atomic<bool>>& rescan,
                               std::optional<CancellationToken> predecessor,
                               std::optional<CancellationToken> tree_watched) {
  // One writer per workspace: the previous indexer's task must be gone first.
  if (predecessor && !predecessor->is_cancelled())
    co_await (predecessor->cancelled() || ctx.cancel.cancelled());
  // Nothing is read before the whole tree is watched.
  if (tree_watched && !tree_watched->is_cancelled())
    co_await (tree_watched->cancelled() || ctx.cancel.cancelled());
  // Until a full scan has gone through, the index lacks files the workspace
  // holds: pending stays true however the batches before it ended.
  bool scanned = false;
  for (;;) {
    if (ctx.cancel.is_cancelled()) co_return;
    auto got =
        co_await (rx->chan.async_receive(asio::as_tuple(asio::use_awaitable)) || ctx.cancel.cancelled());
    // Index 1 means the cancellation won. The second test covers both becoming ready together,
    // where a command was received but must not be worked on.
    if (got.index() == 1 || ctx.cancel.is_cancelled()) co_return;
    auto [ec, first] = std::move(std::get<0>(got));
    if (ec) co_return;
    ctx.pending->store(true);
    // Lets a burst of events gather into one batch. On cancellation the command already taken is
    // destroyed with this frame, and a flush inside it gets its error from the Reply destructor.
    if (!co_await pause(GATHER_WAIT, ctx.cancel)) co_return;

    std::set<std::string> paths;
    bool full = false;
    std::vector<std::shared_ptr<Reply>> replies;
    apply(first, paths, full, replies);
    // Takes everything queued by now without waiting; the loop ends when try_receive finds the
    // channel empty.
    while (rx->chan.try_receive([&](boost::system::error_code e, Cmd cmd) {
      if (!e) apply(cmd, paths, full, replies);
    })) {
    }
    // Read after the queue is drained, and cleared in the same atomic step. A request that arrives
    // later sets the flag again and is kept for the next batch instead of being wiped.
    if (rescan->exchange(false)) full = true;
    for (const std::string& p : paths) {
      // The part after the last slash, or the whole path if there is none: "web/package.json"
      // gives "package.json" and forces a full scan.
      const std::string_view last =
          std::string_view(p).substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
      if (std::find(std::begin(CONFIG_NAMES), std::end(CONFIG_NAMES), last) != std::end(CONFIG_NAMES))
        full = true;
    }

    Result<void> result = ok();
    // A Panic spoils only this batch: it becomes an ordinary error and the loop goes on. Other
    // exceptions leave the loop and end the indexer in run.
    try {
      result = co_await process(ctx, std::move(paths), full);
    } catch (const Panic& p) {
      result = std::unexpected(EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER, p.message()));
    }
    if (ctx.cancel.is_cancelled()) co_return;
    if (!result) {
      util::log_line(fmt::format("index update failed: {}", result.error().message));
      // The paths of a failed batch are already used up, so the next batch is made a full scan,
      // which finds them again by their digests.
      rescan->store(true);
    } else if (full) {
      scanned = true;
    }
    auto stored = [](Connection& c, auto& id) { return read_generation(c, id); };
    auto gen_r = co_await storage::with_connection(ctx.pool, stored, ctx.workspace_id);
    const std::int64_t generation = gen_r ? *gen_r : 0;
    // Cleared only if a full scan has succeeded and no further command is waiting, and before the
    // replies go out, so a caller whose flush returns sees the settled value.
    if (scanned && !rx->chan.ready()) ctx.pending->store(false);
    for (auto& reply : replies) reply->answer(generation);
  }
}

}  // namespace

// Does not wait for the task, which holds its own references to the channel and flags and ends at
// its next cancellation check. Dropping the watcher releases the handle's source of further file
// events.
IndexHandle::~IndexHandle() {
  cancel_.cancel();
  fs_watcher_.reset();
}

std::uint32_t IndexHandle::skipped() const {
  std::lock_guard lock(skipped_->first);
  return skipped_->second;
}

// Does not wait for room, so it can be called from ordinary functions. If the queue is full, the
// paths are dropped in favour of a full scan.
void IndexHandle::touch(std::vector<std::string> paths) const {
  if (paths.empty()) return;
  if (!tx_->try_put(Cmd{Cmd::Paths{std::move(paths)}})) rescan_now(*tx_, *rescan_);
}

asio::awaitable<Result<std::int64_t>> IndexHandle::flush() const {
  auto stopped = [] {
    return std::unexpected(EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER, "indexer stopped"));
  };
  auto ex = co_await asio::this_coro::executor;
  // Room for one value lets the indexer answer with try_send even if this coroutine is not yet
  // waiting to receive.
  auto reply_chan = std::make_shared<ReplyChannel>(ex, 1);
  Cmd cmd{Cmd::Flush{std::make_shared<Reply>(reply_chan)}};
  // Unlike touch, this waits for room in the queue. The command stands behind those sent earlier,
  // so the answer comes after their paths have been worked through, and carries the generation
  // stored by then.
  auto [send_ec] = co_await tx_->chan.async_send(boost::system::error_code{}, std::move(cmd),
                                                 asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return stopped();
  auto [ec, generation] = co_await reply_chan->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return stopped();
  co_return generation;
}

std::shared_ptr<IndexHandle> start(StartArgs args) {
  std::shared_ptr<IndexHandle> handle(new IndexHandle());
  handle->tx_ = std::make_shared<Channel>(args.executor, CHANNEL_CAPACITY);
  // Starts as true, so the first batch is a full scan whichever command happens to arrive first.
  handle->rescan_ = std::make_shared<std::atomic<bool>>(true);
  handle->pending_ = std::make_shared<std::atomic<bool>>(true);
  handle->skipped_ = std::make_shared<std::pair<std::mutex, std::uint32_t>>();
  handle->skipped_->second = 0;

  std::optional<CancellationToken> tree_watched;
  if (args.watch) {
    const fs::path root = args.workspace->root();
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    // A root that cannot be resolved is used as given; watch_root then compares events with the
    // same path twice, which does no harm.
    if (ec) canonical = root;
    auto ch = handle->tx_;
    auto rescan = handle->rescan_;
    auto handler = [ch, rescan, root, canonical](std::expected<platform::FileEvent, std::string> event) {
      watch_root(*ch, *rescan, root, canonical, std::move(event));
    };
    // Tells the watcher which folders to leave out, by the same rule the scan uses. The root
    // itself is never left out.
    auto skip = [canonical, ex = args.exclusion_reason](const fs::path& folder) {
      auto rel = folder.lexically_relative(canonical);
      if (rel.empty() || rel == ".") return false;
      return is_excluded(ex, rel.generic_string() + "/x");
    };
    auto watcher = platform::FileWatcher::create(std::move(handler), std::move(skip));
    // The tree below the root is watched on the watcher's thread; the first
    // scan waits for it, so that nothing changed under a folder not yet
    // watched goes unseen.
    CancellationToken walked;
    // The callback hands the cancel over to the executor instead of doing it in place. Here a
    // cancelled token means "the tree is watched", not that something was stopped.
    auto walked_now = [ex = args.executor, walked]() mutable {
      asio::post(ex, [walked = std::move(walked)] { walked.cancel(); });
    };
    // A missing watcher does not stop the indexer: the reason is kept in watcher_, tree_watched
    // stays empty, and the first scan starts without waiting for it.
    if (!watcher) {
      handle->watcher_ = "unavailable: " + watcher.error();
    } else if (auto watching = (*watcher)->watch_recursive(canonical, std::move(walked_now)); !watching) {
      handle->watcher_ = "unavailable: " + watching.error();
    } else {
      handle->watcher_ = "active";
      handle->fs_watcher_ = std::move(*watcher);
      tree_watched = std::move(walked);
    }
  } else {
    handle->watcher_ = "off";
  }

  Ctx ctx{.workspace_id = args.workspace_id,
          .workspace = args.workspace,
          .pool = args.pool,
          .documents = args.documents,
          .engine = args.engine,
          .pending = handle->pending_,
          .skipped = handle->skipped_,
          .excluded = args.exclusion_reason,
          .cancel = handle->cancel_};
  asio::co_spawn(args.executor,
                 run(std::move(ctx), handle->tx_, handle->rescan_, handle->ended_,
                     std::move(args.predecessor_ended), std::move(tree_watched)),
                 asio::detached);
  // Wakes the loop for the first scan. It may be sent before the loop is ready, since the channel
  // keeps it until the predecessor has ended and the tree is watched.
  handle->tx_->try_put(Cmd{Cmd::Rescan{}});
  return handle;
}

std::pair<std::vector<std::string>, std::size_t> walk(const workspace::Workspace& ws, std::string_view folder,
                                                      std::size_t limit, ExclusionReason excluded) {
  // A list of folders still to visit takes the place of recursion, so deep trees do not use up the
  // call stack. Paths are relative to the workspace, and the empty string is its root.
  std::vector<std::string> stack{std::string(folder)};
  std::vector<std::string> files;
  std::size_t left_out = 0;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = ws.entries(dir);
    // A folder that cannot be listed, perhaps deleted during the walk, is passed over; the rest of
    // the walk goes on.
    if (!entries) continue;
    for (auto& [name, kind] : *entries) {
      std::string path = dir.empty() ? name : dir + "/" + name;
      if (kind == workspace::EntryKind::dir) {
        if (!is_excluded(excluded, path + "/x")) stack.push_back(std::move(path));
      } else if (kind == workspace::EntryKind::file) {
        if (!cst::Lang::from_path(path) || is_excluded(excluded, path)) continue;
        // Past the limit files are still counted, though not kept: a limit of 2 with 5 matching
        // files returns 2 paths and the number 3. Which ones are kept depends on the order of
        // visiting, since sorting comes afterwards.
        if (files.size() < limit)
          files.push_back(std::move(path));
        else
          ++left_out;
      }
    }
  }
  std::sort(files.begin(), files.end());
  return {std::move(files), left_out};
}

asio::awaitable<Result<std::optional<Content>>> current_content(OpenBuffers* documents,
                                                                std::shared_ptr<workspace::Workspace> ws,
                                                                std::string workspace_id, std::string path) {
  // Unsaved text in an open buffer wins over the file on disk, and is used even when that file
  // does not exist. A null documents pointer means only the disk is read.
  if (documents) {
    auto unsaved = co_await documents->unsaved(workspace_id, path);
    if (unsaved) {
      auto hash = [](auto& bytes) {
        Content c;
        c.length = bytes.size();
        c.digest =
            util::digest_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        c.bytes = std::move(bytes);
        c.source = "buffer";
        return c;
      };
      co_return co_await runtime::run_blocking(hash, std::move(*unsaved));
    }
  }
  auto read = [](auto& ws, auto& path) {
    auto sized = ws->read_sized(path, cst::MAX_FILE_BYTES);
    std::string digest;
    // The digest is computed here, on the pool, while the bytes are at hand. It is left out if the
    // read was denied or the result already brings a digest of its own.
    if (sized && *sized && !(*sized)->denied && !(*sized)->digest) {
      const auto& bytes = (*sized)->bytes;
      digest = util::digest_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return std::pair{std::move(sized), std::move(digest)};
  };
  auto [sized_r, digest] = co_await runtime::run_blocking(read, ws, path);
  if (!sized_r) {
    const ErrorCode code = sized_r.error().code;
    // These errors mean there is nothing to index at this path, which process treats like a
    // deleted file. Any other error is passed on and fails the batch, so a passing read failure
    // does not delete rows.
    if (code == ErrorCode::NotFound || code == ErrorCode::PathRejected ||
        code == ErrorCode::UnsupportedContent)
      co_return std::nullopt;
    co_return std::unexpected(std::move(sized_r).error());
  }
  if (!*sized_r) co_return std::nullopt;
  workspace::Workspace::Sized& sized = **sized_r;
  Content c;
  if (sized.denied) {
    c.source = "denied";
    co_return c;
  }
  c.bytes = std::move(sized.bytes);
  // A digest supplied by read_sized marks a file over MAX_FILE_BYTES; otherwise the one computed
  // above is used. The flag must be set before the digest is moved, though has_value would stay
  // true.
  c.too_large = sized.digest.has_value();
  c.digest = sized.digest ? std::move(*sized.digest) : std::move(digest);
  c.length = sized.length;
  c.source = "disk";
  co_return c;
}

Result<std::int64_t> current_generation_tx(Connection& c, std::string_view workspace_id) {
  return read_generation(c, workspace_id);
}

// Two statements that belong together: the caller runs them inside its transaction, so no symbols
// are left without their file row. Deleting a path that has no rows succeeds and changes nothing.
Result<void> delete_file(Connection& c, std::string_view workspace_id, std::string_view path) {
  TRY(c.execute("DELETE FROM symbols WHERE workspace_id = ? AND path = ?", workspace_id, path));
  TRY(c.execute("DELETE FROM index_files WHERE workspace_id = ? AND path = ?", workspace_id, path));
  return ok();
}

std::string symbol_id(std::string_view workspace_id, std::string_view path, std::string_view kind,
                      std::string_view qualified_name, std::uint32_t ordinal) {
  std::string joined;
  // The extra 16 covers the four separators and an ordinal of up to ten digits, 14 characters in
  // all, so the string grows without a second allocation.
  joined.reserve(workspace_id.size() + path.size() + kind.size() + qualified_name.size() + 16);
  // The zero byte keeps neighbouring parts apart: without it, "ab" followed by "c" and "a"
  // followed by "bc" would give the same id.
  joined.append(workspace_id).push_back('\0');
  joined.append(path).push_back('\0');
  joined.append(kind).push_back('\0');
  joined.append(qualified_name).push_back('\0');
  joined.append(std::to_string(ordinal));
  // Neither the generation nor the file's content goes into the id, so a symbol keeps it when its
  // body is edited. A changed path, kind, qualified name or ordinal gives a new one.
  return "sym_" + util::digest_hex(joined).substr(0, 20);
}

}  // namespace tarn_engine::index

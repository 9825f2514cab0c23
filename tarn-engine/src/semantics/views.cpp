// Views: the slots, a workspace view brought up to date or started,
// restarted or refused, the selection of a view's files, and the start,
// synchronisation and stop of one view on Docker with its output pump.

#include <blake3.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/attach_pipe.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::semantics {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using namespace std::chrono_literals;

namespace {

using error::unavailable;

// The first knob sets four limits, the second then replaces only initialize: with 200 and 5000,
// initialize is 5 s and the others 200 ms. strtol gives 0 for text that is no number, so such
// values, like negative ones, change nothing.
Limits limits_from_env() {
  Limits l;
  if (const auto v = util::test_knob("TARN_TEST_LSP_LIMIT_MS")) {
    const long ms = std::strtol(v->c_str(), nullptr, 10);
    if (ms > 0) l.initialize = l.warm_up = l.settle = l.request = std::chrono::milliseconds(ms);
  }
  // A test of a stalled request needs its server started however loaded the machine is.
  if (const auto v = util::test_knob("TARN_TEST_LSP_INITIALIZE_MS")) {
    const long ms = std::strtol(v->c_str(), nullptr, 10);
    if (ms > 0) l.initialize = std::chrono::milliseconds(ms);
  }
  return l;
}

std::string lsp_id() { return util::new_id("lsp"); }

}  // namespace

// Ends the output pump that start_view spawned with this signal. The container and volume are left
// alone here; removing them needs an await, which is stop_view's work.
View::~View() { pump->emit(asio::cancellation_type::terminal); }

// Has its own small mutex, so a reader need not wait for files_mu, which sync_view holds across
// its Docker and server calls.
std::string View::digest() const {
  std::lock_guard lock(digest_mu_);
  return digest_;
}

void View::set_digest(std::string d) {
  std::lock_guard lock(digest_mu_);
  digest_ = std::move(d);
}

Semantics::Semantics(Engine& engine) : engine_(engine), limits_(limits_from_env()) {}
Semantics::~Semantics() = default;

// Each entry is hashed as path, zero byte, digest, newline. Without the separators, the pairs
// "ab", "c" and "a", "bc" would feed the same bytes.
std::string view_digest(const DigestMap& digests) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (const auto& [path, digest] : digests) {
    blake3_hasher_update(&h, path.data(), path.size());
    const char zero = 0, nl = '\n';
    blake3_hasher_update(&h, &zero, 1);
    blake3_hasher_update(&h, digest.data(), digest.size());
    blake3_hasher_update(&h, &nl, 1);
  }
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  return util::to_hex(out);
}

// view compares this with the value stored at start, to tell an edit that sync_view can carry over
// from one that calls for a restart.
std::string config_digest(Server server, const DigestMap& digests) {
  DigestMap configs;
  for (const auto& [path, digest] : digests)
    if (server.is_config(path)) configs.emplace(path, digest);
  return view_digest(configs);
}

EngineError stale() {
  return EngineError(ErrorCode::VersionConflict, RetryClass::SAFE_RETRY,
                     "the answer was for an older version of the code and was dropped; ask again");
}

std::string text_of(std::string_view bytes) {
  std::string text = workspace::lossy_utf8(bytes);
  std::string_view v = text;
  while (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
  return std::string(v);
}

void Semantics::hold_names(const std::string& container, const std::string& volume) {
  std::lock_guard lock(live_mu_);
  live_.insert(container);
  live_.insert(volume);
}

void Semantics::release_names(const std::string& container, const std::string& volume) {
  std::lock_guard lock(live_mu_);
  if (auto it = live_.find(container); it != live_.end()) live_.erase(it);
  if (auto it = live_.find(volume); it != live_.end()) live_.erase(it);
}

std::set<std::string> Semantics::live_lsp_resources_nowait() const {
  std::lock_guard lock(live_mu_);
  return std::set<std::string>(live_.begin(), live_.end());
}

// Ownership is shared, so a caller still working on a slot keeps it after forget_workspace has
// taken it out of the map; the next call then makes a new one.
std::shared_ptr<Slot> Semantics::slot(const std::string& key, Server server) {
  std::lock_guard lock(slots_mu_);
  auto& s = slots_[{key, server}];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

namespace {

// Far above any one file: a view holds every file whole.
constexpr std::size_t WHOLE_FILE = std::numeric_limits<std::size_t>::max() / 2;

std::vector<std::string> walk_view(const workspace::Workspace& ws, Server server) {
  std::vector<std::string> taken;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    auto entries = ws.entries(folder);
    if (!entries) continue;
    for (const auto& [name, kind] : *entries) {
      std::string path = paths::join(folder, name);
      if (kind == workspace::EntryKind::file) {
        // At VIEW_FILE_LIMIT further files are left out without an error, while the walk runs on.
        if (taken.size() < VIEW_FILE_LIMIT && server.in_view(path) && !snapshots::exclusion_reason(path))
          taken.push_back(std::move(path));
      } else if (kind == workspace::EntryKind::dir) {
        // The rules are asked about a made-up file inside the folder: for a/b the path tested is
        // a/b/x. An excluded folder is not entered at all.
        if (!snapshots::exclusion_reason(path + "/x")) stack.push_back(std::move(path));
      }
    }
  }
  return taken;
}

// The walk, the reads and the digests in one job: a view of 20,000 files
// costs one trip to the pool, not one per file. Open buffers with unsaved
// edits come first, as everywhere else; a file gone since the walk or no
// longer a plain file is left out.
Result<ViewCopy> collect_view(std::shared_ptr<workspace::Workspace>& ws, Server server,
                              std::map<std::string, std::vector<std::uint8_t>>& unsaved) {
  ViewCopy out;
  for (auto& path : walk_view(*ws, server)) {
    FileEntry e;
    e.mode = 0644;
    // The digest below is taken from the unsaved text, so an edit counts as a change before it is
    // saved. Buffers whose path the walk did not return are not added.
    if (auto b = unsaved.find(path); b != unsaved.end()) {
      e.contents.assign(b->second.begin(), b->second.end());
    } else {
      auto read = ws->read_sized(path, WHOLE_FILE);
      if (!read) {
        // These three codes cost the view one file; another error ends the collection, and no
        // partial copy is returned.
        const ErrorCode code = read.error().code;
        if (code == ErrorCode::NotFound || code == ErrorCode::PathRejected ||
            code == ErrorCode::UnsupportedContent)
          continue;
        return std::unexpected(std::move(read).error());
      }
      if (!*read) continue;
      // A file the engine may not read fails the view, as a failed read of
      // the file's current content does everywhere else.
      if ((*read)->denied) return std::unexpected(error::io_error(path, EACCES));
      e.contents.assign((*read)->bytes.begin(), (*read)->bytes.end());
    }
    // The path is copied here before it is moved into the entry below. Each collected file thus
    // has a digest under its path, which sync_view relies on when it calls at.
    out.digests.emplace(path, util::digest_hex(e.contents));
    e.path = std::move(path);
    out.files.push_back(std::move(e));
  }
  return out;
}

}  // namespace

asio::awaitable<Result<ViewCopy>> Semantics::view_files(std::string workspace_id,
                                                        std::shared_ptr<workspace::Workspace> ws,
                                                        Server server) {
  std::map<std::string, std::vector<std::uint8_t>> unsaved;
  if (auto* buffers = engine_.index().buffers()) unsaved = co_await buffers->unsaved_in(workspace_id);
  co_return co_await runtime::run_blocking(&collect_view, std::move(ws), server, std::move(unsaved));
}

namespace {

// Lists existing configuration files, nearest folder first: for a/b/c.rs it looks in a/b, then a,
// then the root, which is the empty string. A failed stat counts as no file.
std::vector<std::string> find_configs(std::shared_ptr<workspace::Workspace> ws, std::string path) {
  std::vector<std::string> out;
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  while (true) {
    for (const char* name : {"Cargo.toml", "package.json", "tsconfig.json", "pyproject.toml"}) {
      std::string p = paths::join(folder, name);
      auto st = ws->stat(p);
      if (st && *st) out.push_back(std::move(p));
    }
    if (folder.empty()) break;
    slash = folder.rfind('/');
    folder = slash == std::string::npos ? "" : folder.substr(0, slash);
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<std::string>> Semantics::configs_for(std::shared_ptr<workspace::Workspace> ws,
                                                                 std::string path) {
  co_return co_await runtime::run_blocking(&find_configs, std::move(ws), std::move(path));
}

// The slot's lock is held throughout, so one workspace and server see one start or synchronisation
// at a time. A second caller copies the files only once it has the lock, then finds the first
// one's view and brings it up to date. A live server with unchanged configuration is synchronised;
// a dead or reconfigured one is stopped and started anew, within the restart limit.
asio::awaitable<Result<std::shared_ptr<View>>> Semantics::view(std::string workspace_id, Server server) {
  auto s = slot(workspace_id, server);
  auto guard = co_await s->mu.lock();
  auto ws_r = co_await engine_.workspaces().workspace(workspace_id);
  auto ws = CO_TRY(std::move(ws_r));
  auto copy_r = co_await view_files(workspace_id, ws, server);
  auto copy = CO_TRY(std::move(copy_r));
  std::vector<FileEntry> files = std::move(copy.files);
  DigestMap digests = std::move(copy.digests);
  if (s->view) {
    const bool reconfigured = config_digest(server, digests) != s->view->config;
    if (s->view->session->alive() && !reconfigured) {
      auto synced = co_await sync_view(s->view, std::move(files), std::move(digests));
      CO_TRY(std::move(synced));
      co_return s->view;
    }
    auto old = std::move(s->view);
    s->view.reset();
    co_await stop_view(std::move(old));
    // Only a server that died with its configuration unchanged counts; a failed start does not.
    // Nothing here lowers the count, so at the limit later calls on this slot are refused too.
    if (!reconfigured) ++s->restarts;
  }
  if (s->restarts >= RESTART_LIMIT)
    co_return std::unexpected(unavailable(
        fmt::format("{} stopped {} times; semantic analysis is off", server.name(), s->restarts)));
  // Cleared however the start ends, a cancelled one included.
  struct Starting {
    decltype(s) slot;
    ~Starting() { slot->starting = false; }
  } starting{s};
  s->starting = true;
  auto started = co_await start_view(server, std::move(files), std::move(digests));
  if (!started) {
    s->error = started.error().message;
    co_return std::unexpected(std::move(started.error()));
  }
  s->view = *started;
  s->error.reset();
  co_return s->view;
}

// The view is brought up before the capability is checked, because what a server offers is read
// from its session.
asio::awaitable<std::expected<std::shared_ptr<View>, std::string>> Semantics::view_for(
    std::string workspace_id, std::string path, std::string capability) {
  auto server = server_for(path);
  if (!server) co_return std::unexpected(std::string("no language server for this language"));
  auto v = co_await view(std::move(workspace_id), *server);
  if (!v) co_return std::unexpected(std::move(v.error().message));
  const auto& session = *(*v)->session;
  if ((capability == "definition" && session.definition) ||
      (capability == "references" && session.references))
    co_return std::move(*v);
  co_return std::unexpected(fmt::format("{} does not offer {}", server->name(), capability));
}

// Goes from image to volume, container, session and warm-up. Removing what was made needs an
// await, which a destructor cannot do, so the failure exits below do it by hand; only the names
// are released by a destructor.
asio::awaitable<Result<std::shared_ptr<View>>> Semantics::start_view(Server server,
                                                                     std::vector<FileEntry> files,
                                                                     DigestMap digests) {
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  std::string image(server.image());
  auto found = co_await docker->local_image(image);
  if (!found)
    co_return std::unexpected(
        unavailable(fmt::format("{} is not installed (semantics.install)", server.name())));
  const std::string id = lsp_id();
  const std::string container = "tarn-" + id;
  const std::string volume = "tarn-" + id + "-view";
  // Named before anything is made, so no clean-up takes them for leftovers.
  hold_names(container, volume);
  // Releases the names on every way out, exceptions and cancellation included, until keep is set;
  // after that stop_view does it.
  struct Held {
    Semantics* self;
    std::string container, volume;
    bool keep = false;
    ~Held() {
      if (!keep) self->release_names(container, volume);
    }
  } held{this, container, volume};
  co_await remove_orphan_lsp_resources();

  auto labels = docker->labels("lsp-view");
  // Filled before the container is started, so the server finds the files at its first look.
  auto prepared = co_await docker->prepare_volume(volume, image, files, std::move(labels));
  if (!prepared) co_return std::unexpected(unavailable(std::move(prepared.error())));
  sandbox::Limits limits{.memory_bytes = 4'294'967'296, .nano_cpus = 2'000'000'000, .pids_limit = 256};
  std::string kind = "lsp";
  std::vector<std::string> cmd = server.cmd(), env = server.env();
  std::optional<std::string> mount = volume;
  auto attached = co_await docker->start_attached(container, image, std::move(kind), std::move(cmd),
                                                  std::move(env), std::move(mount), false, limits);
  if (!attached) {
    (void)co_await docker->remove_volume(volume);
    co_return std::unexpected(unavailable(std::move(attached.error())));
  }
  auto view = std::make_shared<View>();
  view->server = server;
  view->container = container;
  view->volume = volume;
  view->image = std::string(server.image());
  auto ex = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<sandbox::docker::Pipe>(ex);
  // Has to run before connect: the reader takes its bytes from the pipe, and without the pump no
  // reply would reach the handshake.
  sandbox::docker::spawn_pump(ex, attached->streams, pipe, view->pump);
  session::ReadFn reader = [pipe]() { return pipe->read(); };
  sandbox::docker::AttachStream input = attached->streams;
  session::WriteFn writer =
      [input](std::string bytes) mutable -> asio::awaitable<std::expected<void, std::string>> {
    // Copied into the coroutine's frame, so a write in progress does not depend on the lambda
    // still existing.
    auto w = input;
    co_return co_await w.write(std::move(bytes));
  };
  auto options = std::optional<nlohmann::json>(server.init_options());
  auto connected = co_await session::Session::connect(std::move(reader), std::move(writer),
                                                      std::move(options), limits_.initialize);
  if (!connected) {
    // The container goes before the volume, because Docker refuses to remove a volume that a
    // container uses. The removals' results are dropped, so the connection error is the one
    // reported.
    view->pump->emit(asio::cancellation_type::terminal);
    pipe->close_reader();
    (void)co_await docker->remove_container(container);
    (void)co_await docker->remove_volume(volume);
    co_return std::unexpected(unavailable(fmt::format("{}: {}", server.name(), connected.error())));
  }
  view->session = std::move(*connected);
  if (view->session->server_info.empty())
    view->session->server_info = fmt::format("{} ({})", server.name(), server.image());

  // Warm-up: until the server has been idle for 1.5 s, at most the limit.
  const auto deadline = Clock::now() + limits_.warm_up;
  // These 500 ms let the server begin work before it is polled. One that is never busy ends the
  // wait after about 2 s, one busy until 5 s after about 6.5 s, if the limit allows. Reaching the
  // deadline is no error.
  asio::steady_timer t(ex, 500ms);
  co_await t.async_wait(asio::use_awaitable);
  auto last_busy = Clock::now();
  while (Clock::now() < deadline) {
    if (view->session->busy())
      last_busy = Clock::now();
    else if (Clock::now() - last_busy > 1500ms)
      break;
    t.expires_after(100ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  view->config = config_digest(server, digests);
  view->set_digest(view_digest(digests));
  view->files = std::move(digests);
  held.keep = true;
  co_return view;
}

// Sends only the difference to the recorded files: to the volume, then as change events, then as
// text for open documents. The record is replaced last, so after a failure the next call works out
// the same difference and sends it again.
asio::awaitable<Result<void>> Semantics::sync_view(std::shared_ptr<View> view, std::vector<FileEntry> files,
                                                   DigestMap digests) {
  auto guard = co_await view->files_mu.lock();
  if (view->files == digests) co_return ok();
  std::vector<FileEntry> changed;
  std::vector<std::pair<std::string, int>> events;
  for (auto& f : files) {
    auto it = view->files.find(f.path);
    const auto& d = digests.at(f.path);
    if (it != view->files.end() && it->second == d) continue;
    // LSP file change types: 1 is created, 2 changed, and 3, used below, deleted. The path is
    // copied before the entry is moved away.
    events.emplace_back(f.path, it == view->files.end() ? 1 : 2);
    changed.push_back(std::move(f));
  }
  std::vector<std::string> deleted;
  for (const auto& [path, d] : view->files)
    if (!digests.contains(path)) deleted.push_back(path);
  for (const auto& p : deleted) events.emplace_back(p, 3);

  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  // Written before the server is told, since it may read a file on hearing of the change and would
  // get the old bytes.
  auto written = co_await docker->sync_files(view->volume, view->image, changed, deleted);
  if (!written) co_return std::unexpected(unavailable(std::move(written.error())));
  auto told = view->session->files_changed(events);
  if (!told) co_return std::unexpected(unavailable(std::move(told.error())));
  for (const auto& f : changed) {
    // Without a version the document is not open and the volume is enough. For an open document an
    // LSP server goes by the text it was sent, not the file, so the new text must follow.
    auto open = co_await view->session->version_of(f.path);
    if (!open) continue;
    std::string language(Server::language_id(f.path));
    std::string text = text_of(f.contents);
    auto synced = co_await view->session->sync_document(f.path, std::move(language), std::move(text));
    if (!synced) co_return std::unexpected(unavailable(std::move(synced.error())));
  }
  view->set_digest(view_digest(digests));
  view->files = std::move(digests);
  co_return ok();
}

// Takes the slots out of the map at once and returns without waiting; the views are then stopped
// one after another in a separate coroutine.
void Semantics::forget_workspace(const std::string& workspace_id) {
  std::vector<std::shared_ptr<Slot>> removed;
  {
    std::lock_guard lock(slots_mu_);
    for (Server server : Server::ALL) {
      auto it = slots_.find({workspace_id, server});
      if (it == slots_.end()) continue;
      removed.push_back(std::move(it->second));
      slots_.erase(it);
    }
  }
  if (removed.empty()) return;
  // The engine is kept alive until the views are gone; a start in progress
  // on a slot is waited out through its lock.
  auto stop = [](std::shared_ptr<Engine> engine,
                 std::vector<std::shared_ptr<Slot>> slots) -> asio::awaitable<void> {
    for (auto& s : slots) {
      auto guard = co_await s->mu.lock();
      auto v = std::move(s->view);
      s->view.reset();
      if (v) co_await engine->semantics().stop_view(std::move(v));
    }
  };
  // Engine and slots are passed as arguments, which live in the coroutine's frame; lambda captures
  // would be gone once this function returns.
  asio::co_spawn(engine_.executor(), stop(engine_.shared_from_this(), std::move(removed)), asio::detached);
}

// The server is asked to shut down while its container is still there; then the container is
// removed, and after it the volume it used.
asio::awaitable<void> Semantics::stop_view(std::shared_ptr<View> view) {
  if (!view) co_return;
  if (view->session) co_await view->session->shutdown();
  // Left to the clean-up of leftovers when Docker cannot be reached.
  auto docker_r = co_await engine_.docker().sandbox();
  if (docker_r) {
    auto docker = *docker_r;
    (void)co_await docker->remove_container(view->container);
    (void)co_await docker->remove_volume(view->volume);
  }
  // Done even when Docker could not be reached: a name still held would be kept from that
  // clean-up.
  release_names(view->container, view->volume);
}

}  // namespace tarn_engine::semantics

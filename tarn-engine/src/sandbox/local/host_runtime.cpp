/*
 * Runs a task's commands in a sandbox on this machine and keeps the task's copy folder, with
 * blocking work lent to the pool. A command goes through set_up, which makes its scratch folder,
 * namespace and proxy, and then start_command, which takes these over; a one-shot command runs
 * inside its wait, while a background process is started at once and then read. Captures and fills
 * leave file contents in memory for the next read, under one lock and one byte budget. Two
 * counters, writes_ and forgotten_, tell whether such contents may still be used, so code that
 * changes a copy must count itself.
 */
#include "tarn-engine/src/sandbox/local/host_runtime.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/platform/process_tree.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/egress/host_proxy.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"

namespace tarn_engine::local_sandbox {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using sandbox::CommandEnd;
using sandbox::CommandOutput;
using sandbox::EgressNetwork;
using sandbox::NoNetwork;
using sandbox::Policy;
using sandbox::egress::EgressProxy;
using sandbox::macos::Scratch;

namespace {

// Converts to every RuntimeResult, so each method that takes a workspace name can return it before
// touching the disk.
std::unexpected<std::string> not_a_copy(const std::string& workspace) {
  return std::unexpected("not a local workspace copy: " + workspace);
}

// The loopback and egress forms meet the task's other commands on loopback.
bool uses_task_net(const Policy& policy) {
  if (std::holds_alternative<EgressNetwork>(policy.network)) return true;
  // A read-only command without network gets false, so task_net hands it a null namespace; the
  // same policy with writing allowed joins the task's namespace.
  return std::holds_alternative<NoNetwork>(policy.network) && !policy.read_only;
}

// What set_up builds and start_command takes apart. The namespace may be null, and the proxy is
// set for egress policies alone. Members are destroyed in reverse order, so the proxy goes before
// the namespace it was started in; keep it declared last.
struct LocalSetup final : sandbox::CommandSetup {
  explicit LocalSetup(Scratch s) : scratch(std::move(s)) {}
  Scratch scratch;
  std::shared_ptr<const platform::NetNamespace> ns;
  std::optional<EgressProxy> proxy;
};

class LocalCommand final : public sandbox::Command {
 public:
  // Nothing runs yet: the parts are stored until wait is called.
  LocalCommand(const sandbox::macos::MacosRuntime& runner, fs::path workdir, std::optional<fs::path> project,
               std::string command, Policy policy, std::unique_ptr<LocalSetup> setup)
      : runner_(runner),
        workdir_(std::move(workdir)),
        project_(std::move(project)),
        command_(std::move(command)),
        policy_(std::move(policy)),
        setup_(std::move(setup)) {}

  // The same text for each one-shot command, so it can't tell two of them apart.
  const std::string& locator() const override { return locator_; }

  asio::awaitable<RuntimeResult<CommandEnd>> wait(std::chrono::steady_clock::time_point deadline,
                                                  CancellationToken cancel) override {
    // An empty setup_ doubles as the mark that the command has run, so a second wait gets this
    // error instead of running the command again.
    if (!setup_) co_return std::unexpected("the command already ran");
    // Rounded up, so a deadline 0.2 ms away gives 1 ms and not 0. One already past gives a
    // negative count, which the next step raises to 0 before the cast to unsigned.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto timeout_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(0, left.count()));
    std::optional<sandbox::macos::ProxyAddress> address;
    // Left empty without a proxy, which is how the runner is told that there is none.
    if (setup_->proxy) address = sandbox::macos::ProxyAddress{setup_->proxy->port(), setup_->proxy->token()};
    auto ran = co_await runner_.run(workdir_, command_, policy_, setup_->scratch, address, timeout_ms,
                                    std::move(cancel), setup_->ns, project_);
    // This is for a run that could not be carried out. A timeout, a cancel or a nonzero exit code
    // comes back as a normal CommandEnd below.
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (setup_->proxy) {
      // Taken while the proxy still exists: setup_ is dropped below, and the proxy with it.
      output_.refusals = setup_->proxy->refusals();
      setup_->proxy->stop();
    }
    // Its scratch folders go before it counts as finished, which leaves none
    // behind; their removal is the pool's.
    co_await sandbox::macos::remove_scratch(std::move(setup_->scratch));
    // Destroys the proxy and lets go of this command's share of the namespace, and makes a later
    // wait fail.
    setup_.reset();
    // The size is taken before the bytes are moved out on the next line; the other way round it
    // would be read from a moved-from value. It counts what the runner returned, and dropped tells
    // whether that was cut.
    output_.total = ran->output.size();
    output_.bytes = std::move(ran->output);
    output_.dropped = ran->output_truncated;
    output_.counted = true;
    co_return CommandEnd{.exit_code = ran->exit_code,
                         .oom_killed = false,
                         .timed_out = ran->timed_out,
                         .cancelled = ran->cancelled};
  }

  // Waiting is what runs it, and a cancelled wait stops it.
  asio::awaitable<RuntimeResult<CommandEnd>> stop() override {
    co_return std::unexpected("a local command stops with its wait");
  }

  asio::awaitable<RuntimeResult<sandbox::ProcessRead>> read(std::chrono::seconds, std::size_t) override {
    co_return std::unexpected("a command is waited for, not read");
  }

  asio::awaitable<RuntimeResult<void>> hold() override {
    co_return std::unexpected("a command is waited for, not held");
  }
  // Succeeds though hold fails, since there is nothing held to continue.
  asio::awaitable<RuntimeResult<void>> resume() override { co_return RuntimeResult<void>{}; }

  // Moves the result out, so it is good for one call, made after wait has filled it.
  asio::awaitable<RuntimeResult<CommandOutput>> output() override { co_return std::move(output_); }

  asio::awaitable<RuntimeResult<void>> release() override { co_return RuntimeResult<void>{}; }

 private:
  // Held by reference: the runner must outlive the command.
  const sandbox::macos::MacosRuntime& runner_;
  fs::path workdir_;
  std::optional<fs::path> project_;
  std::string command_;
  Policy policy_;
  std::unique_ptr<LocalSetup> setup_;
  CommandOutput output_;
  std::string locator_ = "macos";
};

// A background process kept by the runner under the task's id and its own.
class LocalProcess final : public sandbox::Command {
 public:
  // The process already runs when this is made; the object is a handle that looks it up in the
  // runner by the two ids on each call.
  LocalProcess(sandbox::macos::MacosRuntime& runner, std::string task_id, std::string id)
      : runner_(runner), task_id_(std::move(task_id)), id_(std::move(id)) {}

  // The runner's id for this process, unlike the fixed text of a one-shot command.
  const std::string& locator() const override { return id_; }

  asio::awaitable<RuntimeResult<CommandEnd>> wait(std::chrono::steady_clock::time_point,
                                                  CancellationToken) override {
    co_return std::unexpected("a background process is read, not waited for");
  }

  // The group is killed; the process stays to be read.
  asio::awaitable<RuntimeResult<CommandEnd>> stop() override {
    if (!runner_.stop_process(task_id_, id_)) co_return std::unexpected("no background process " + id_);
    // The end is left at its defaults; the exit code is got through read.
    co_return CommandEnd{};
  }

  // Waits in whole seconds, and the size limit is ignored. The exit code is filled in whether or
  // not the process has ended, so running must be looked at first.
  asio::awaitable<RuntimeResult<sandbox::ProcessRead>> read(std::chrono::seconds longest,
                                                            std::size_t) override {
    auto read = co_await runner_.read_process(task_id_, id_, static_cast<std::uint32_t>(longest.count()));
    if (!read) co_return std::unexpected("no background process " + id_);
    co_return sandbox::ProcessRead{.running = !read->exited,
                                   .end = CommandEnd{.exit_code = read->exit_code},
                                   .output = std::move(read->text),
                                   .lost = read->lost};
  }

  // Everything in its sandbox stops where it is: a group signal would miss
  // the command, which runs in a session of its own inside.
  asio::awaitable<RuntimeResult<void>> hold() override {
    auto group = runner_.running_group(task_id_, id_);
    // A process with no running group counts as held. held_ is not set here, so there is nothing
    // new for resume to continue.
    if (!group) co_return RuntimeResult<void>{};
    // Set before the wait: a resume that comes while the stop still runs
    // (its caller cancelled) waits for it and then continues the tree.
    auto state = std::make_shared<Held>(*group);
    // Both this object and the pool job own the state, so the job can finish even when the waiting
    // caller is gone.
    held_ = state;
    auto stopping = [](const std::shared_ptr<Held>& state) {
      std::lock_guard lock(state->mu);
      // If resume came before this job got its thread, wanted is already false: the tree is left
      // running and the hold still reports success. Without the check, the late stop would freeze
      // a process that nobody would continue.
      return !state->wanted || platform::stop_tree(state->group);
    };
    // On failure held_ stays set, so a later resume still continues whatever part of the tree did
    // stop.
    if (!co_await runtime::run_blocking(stopping, state))
      co_return std::unexpected("could not hold background process " + id_ + " still");
    co_return RuntimeResult<void>{};
  }

  asio::awaitable<RuntimeResult<void>> resume() override {
    // Emptied at once, so a second resume finds nothing and does nothing.
    auto state = std::exchange(held_, nullptr);
    if (!state) co_return RuntimeResult<void>{};
    // Set before the job is queued and without the lock, so that a stop still waiting for a thread
    // sees it and gives up.
    state->wanted = false;
    auto continuing = [](const std::shared_ptr<Held>& state) {
      // Waits for a stop under way to finish. Continuing in the middle of one could leave the
      // processes it stops afterwards frozen.
      std::lock_guard lock(state->mu);
      platform::continue_tree(state->group);
      return true;
    };
    (void)co_await runtime::run_blocking(continuing, std::move(state));
    co_return RuntimeResult<void>{};
  }

  asio::awaitable<RuntimeResult<CommandOutput>> output() override {
    co_return std::unexpected("a background process is read, not waited for");
  }

  asio::awaitable<RuntimeResult<void>> release() override {
    runner_.drop_process(task_id_, id_);
    co_return RuntimeResult<void>{};
  }

 private:
  sandbox::macos::MacosRuntime& runner_;
  std::string task_id_;
  std::string id_;
  // A hold and its resume, which may overlap on the pool.
  struct Held {
    explicit Held(pid_t g) : group(g) {}
    // Makes the stop and the continue run one after the other, each as a whole.
    std::mutex mu;
    // Atomic because resume writes it without holding mu while the stopping job may be reading it.
    std::atomic<bool> wanted{true};
    const pid_t group;
  };
  // Set between a hold and its resume, otherwise null.
  std::shared_ptr<Held> held_;
};

}  // namespace

asio::awaitable<RuntimeResult<void>> HostRuntime::prepare(std::string workspace, std::string,
                                                          std::vector<FileEntry> files, WorkspaceOwner) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  // Done before the old folder is touched, so a capture still reading it can't store its stamps
  // for the new one.
  forget_stamps(*folder);
  auto fill = [](const fs::path& folder, const std::vector<FileEntry>& files) -> RuntimeResult<void> {
    std::error_code ec;
    fs::remove_all(folder, ec);  // a leftover of the same name; a failure shows in the writes
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    auto written = write_copy(folder, files, {});
    // write_copy reports in two ways: an error for the whole write, or a list of the files it
    // could not write. Here either fails the prepare, with the first file's reason for the list.
    if (!written) return std::unexpected(std::move(written.error()));
    // Nothing stands in the way in a folder just made, unless something else writes it.
    if (!written->empty()) return std::unexpected(std::move(written->front().why));
    return {};
  };
  co_return co_await runtime::run_blocking(fill, std::move(*folder), std::move(files));
}

asio::awaitable<RuntimeResult<bool>> HostRuntime::exists(std::string workspace) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  auto look = [](const fs::path& folder) -> RuntimeResult<bool> {
    std::error_code ec;
    // A missing folder or a failed lookup gives false, not an error, since ec is not looked at.
    return fs::is_directory(folder, ec);
  };
  co_return co_await runtime::run_blocking(look, std::move(*folder));
}

asio::awaitable<RuntimeResult<std::vector<sandbox::Unwritten>>> HostRuntime::sync(
    std::string workspace, std::string, std::vector<FileEntry> files, std::vector<std::string> deletions) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  // Counted before the write starts, so a fill noted earlier no longer matches writes_ and is not
  // told as the folder's contents. The stamps stay for the next capture.
  count_write();
  auto job = [](const fs::path& root, const std::vector<FileEntry>& files,
                const std::vector<std::string>& deletions) { return write_copy(root, files, deletions); };
  auto written =
      co_await runtime::run_blocking(job, std::move(*folder), std::move(files), std::move(deletions));
  if (!written) co_return std::unexpected("updating the workspace: " + written.error());
  // Files that could not be written are handed to the caller in a successful result, where prepare
  // would fail.
  co_return std::move(*written);
}

asio::awaitable<RuntimeResult<std::vector<FileEntry>>> HostRuntime::capture(std::string workspace,
                                                                            std::string) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  CopyStamps known;
  std::uint64_t forgotten = 0;
  {
    std::lock_guard lock(stamps_mu_);
    // Remembered to see after the read whether anything was forgotten meanwhile. The lock can't be
    // held for this, as the read is awaited.
    forgotten = forgotten_;
    // A capture reads what is there, whoever wrote it: the fill's files are
    // no longer told after one.
    if (auto it = stamps_.find(*folder); it != stamps_.end()) {
      // The stamps are taken out for the read, so their bytes leave the total here and are added
      // again, newly summed, if they are put back.
      kept_bytes_ -= it->second.bytes;
      known = std::move(it->second);
      stamps_.erase(it);
    }
    drop_kept_locked(*folder);
  }
  auto job = [](const fs::path& root, CopyStamps& stamps) {
    // read_copy gets the old stamps and leaves in them those to keep. Their bytes are summed here
    // too, as walking every file belongs on the pool.
    auto files = read_copy(root, COPY_READ_LIMIT, &stamps);
    stamps.bytes = 0;
    for (const auto& [path, file] : stamps.files) stamps.bytes += file.contents.size();
    return std::pair{std::move(files), std::move(stamps)};
  };
  auto [read, kept] = co_await runtime::run_blocking(job, *folder, std::move(known));
  {
    std::lock_guard lock(stamps_mu_);
    // If forgotten_ was 4 at the start and a remove made it 5 during the read, these stamps may
    // describe a folder that is gone and are not stored. The counter is shared by all folders, so
    // forgetting another one has the same effect. The files read are returned either way.
    if (forgotten == forgotten_ && !kept.files.empty()) {
      // Another capture of the same folder may have stored its stamps meanwhile. Dropping them
      // first takes their bytes off the total, which replacing them alone would not.
      drop_kept_locked(*folder);
      kept_bytes_ += kept.bytes;
      stamps_.insert_or_assign(*folder, std::move(kept));
      keep_locked(*folder);
    }
  }
  // Freeing tens of thousands of kept files is not the engine thread's work.
  if (!kept.files.empty()) runtime::free_on_pool(std::move(kept));
  if (!read) co_return std::unexpected("reading the workspace: " + read.error());
  co_return std::move(*read);
}

// Raises both counters: forgotten_ stops a capture under way from storing stamps, and writes_
// makes fills noted before this stale.
void HostRuntime::forget_stamps(const fs::path& folder) {
  std::lock_guard lock(stamps_mu_);
  drop_kept_locked(folder);
  ++forgotten_;
  ++writes_;
}

void HostRuntime::forget(const fs::path& folder) { forget_stamps(folder); }

// The caller holds stamps_mu_. Removes the folder from both maps, the byte total and the order
// together, which must agree; the contents are freed on the pool.
void HostRuntime::drop_kept_locked(const fs::path& folder) {
  if (auto it = stamps_.find(folder); it != stamps_.end()) {
    kept_bytes_ -= it->second.bytes;
    runtime::free_on_pool(std::move(it->second));
    stamps_.erase(it);
  }
  if (auto it = fills_.find(folder); it != fills_.end()) {
    kept_bytes_ -= it->second.bytes;
    runtime::free_on_pool(std::move(it->second.files));
    fills_.erase(it);
  }
  // The folder must not be a reference into kept_order_ itself, as this erases the element it
  // would name.
  std::erase(kept_order_, folder);
}

// The caller holds stamps_mu_ and has added the new bytes. The folder becomes the newest, then the
// oldest are dropped until the total fits: with A, B in order, keeping A again gives B, A, and B
// goes first. A folder too large on its own is dropped as well.
void HostRuntime::keep_locked(const fs::path& folder) {
  std::erase(kept_order_, folder);
  kept_order_.push_back(folder);
  while (kept_bytes_ > KEPT_BYTES && !kept_order_.empty()) {
    // A copy, because drop_kept_locked erases this entry from the list.
    const fs::path oldest = kept_order_.front();
    drop_kept_locked(oldest);
  }
}

std::uint64_t HostRuntime::kept_bytes() const {
  std::lock_guard lock(stamps_mu_);
  return kept_bytes_;
}

std::size_t HostRuntime::kept_copies() const {
  std::lock_guard lock(stamps_mu_);
  // Both places that store an entry drop the folder's other one first under the same lock, so a
  // folder is not counted twice.
  return stamps_.size() + fills_.size();
}

// Call it before work that may change a copy, not after, so that no fill is taken as current while
// the change is under way.
void HostRuntime::count_write() {
  std::lock_guard lock(stamps_mu_);
  ++writes_;
}

// The value to read before a fill and pass to filled as since.
std::uint64_t HostRuntime::writes() const {
  std::lock_guard lock(stamps_mu_);
  return writes_;
}

void HostRuntime::filled(const fs::path& folder, std::optional<std::vector<FileEntry>> files,
                         std::uint64_t since) {
  std::lock_guard lock(stamps_mu_);
  ++forgotten_;  // a read of the old folder still under way keeps nothing
  drop_kept_locked(folder);
  // With since at 7 and a command set up meanwhile, writes_ is 8 and nothing is kept, even if that
  // command was another task's. The old entries are dropped before this check, so they don't
  // outlive a new fill.
  if (since != writes_ || !files) return;
  Fill fill{since, std::move(*files), 0};
  // Counts file contents alone, not paths, as capture does for its stamps.
  for (const auto& f : fill.files) fill.bytes += f.contents.size();
  kept_bytes_ += fill.bytes;
  fills_.insert_or_assign(folder, std::move(fill));
  keep_locked(folder);
}

// Gives the fill's files at most once. The entry leaves the map before its age is checked, so a
// stale one is removed too and the caller has to read the folder.
std::optional<std::vector<FileEntry>> HostRuntime::take_filled(const fs::path& folder) {
  std::lock_guard lock(stamps_mu_);
  auto it = fills_.find(folder);
  if (it == fills_.end()) return std::nullopt;
  Fill fill = std::move(it->second);
  // The stamps of the same folder, if any, are kept.
  kept_bytes_ -= fill.bytes;
  fills_.erase(it);
  // The order lists folders, not entries, so the folder stays in it while stamps remain.
  if (!stamps_.contains(folder)) std::erase(kept_order_, folder);
  if (fill.since != writes_) return std::nullopt;
  return std::move(fill.files);
}

asio::awaitable<RuntimeResult<void>> HostRuntime::remove(std::string workspace) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  // Before the removal, so a capture that overlaps it stores nothing for a folder about to vanish.
  forget_stamps(*folder);
  // The task's package cache goes with its copy.
  std::optional<fs::path> cache;
  // Without a task id for the folder there is no cache path, and the copy alone is removed.
  if (auto task = copy_task(*folder)) cache = task_cache_path(scratch_base_, *task);
  auto job = [](const fs::path& folder, const std::optional<fs::path>& cache) -> RuntimeResult<void> {
    std::error_code ec;
    for (const fs::path* f : {&folder, cache ? &*cache : nullptr}) {
      if (f == nullptr) continue;
      // Looks at the entry itself without following it, so a link standing in for the folder is
      // left alone. A missing folder is passed over as well, which makes a repeated remove
      // succeed.
      const auto st = fs::symlink_status(*f, ec);
      if (ec || !fs::is_directory(st)) {
        ec.clear();
        continue;
      }
      // remove_all removes links inside without following them.
      fs::remove_all(*f, ec);
      if (ec) return std::unexpected(ec.message());
    }
    return {};
  };
  co_return co_await runtime::run_blocking(job, std::move(*folder), std::move(cache));
}

asio::awaitable<RuntimeResult<std::string>> HostRuntime::image(std::string) {
  co_return std::string("macos");
}

asio::awaitable<RuntimeResult<std::shared_ptr<const platform::NetNamespace>>> HostRuntime::task_net(
    std::string task_id, const Policy& policy) {
  if (!uses_task_net(policy)) co_return std::shared_ptr<const platform::NetNamespace>();
  {
    std::lock_guard lock(nets_mu_);
    // The map holds weak references: a namespace lives as long as some setup, command or process
    // holds it, and dead entries are swept here.
    std::erase_if(nets_, [](const auto& entry) { return entry.second.expired(); });
    if (auto held = nets_[task_id].lock()) co_return held;
  }
  // Setting up a namespace takes a while: on the pool.
  auto made = co_await runtime::run_blocking(&platform::NetNamespace::create);
  if (!made) co_return std::unexpected("could not make the sandbox network: " + made.error());
  // The lock was let go during the creation, so two commands may each have made a namespace. The
  // second to arrive finds the first's and lets its own go.
  std::lock_guard lock(nets_mu_);
  // Another command of the task may have made one meanwhile: all share the first.
  if (auto held = nets_[task_id].lock()) co_return held;
  std::shared_ptr<const platform::NetNamespace> ns = std::move(*made);
  nets_[task_id] = ns;
  co_return ns;
}

asio::awaitable<RuntimeResult<std::unique_ptr<sandbox::CommandSetup>>> HostRuntime::set_up(
    std::string task_id, std::string, Policy policy, std::int64_t) {
  // Counted here and again in start_command, so a fill noted between the two is stale as well once
  // the command can write.
  count_write();
  // Making folders waits on the disk: on the pool. A task's commands share
  // its package cache, so what one downloaded the next finds.
  auto making = [](const fs::path& base, const std::optional<fs::path>& cache) {
    return cache ? Scratch::create(base, *cache) : Scratch::create(base);
  };
  auto scratch =
      co_await runtime::run_blocking(making, scratch_base_, task_cache_path(scratch_base_, task_id));
  if (!scratch)
    co_return std::unexpected("could not make the sandbox scratch folder: " + scratch.error().message());
  // Owns the scratch folder from here on, so each failing return below lets go of what was set up
  // so far.
  auto setup = std::make_unique<LocalSetup>(std::move(*scratch));
  auto ns = co_await task_net(std::move(task_id), policy);
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  setup->ns = std::move(*ns);
  if (const auto* egress = std::get_if<EgressNetwork>(&policy.network)) {
    // The proxy is started in the namespace, so it can't do without one.
    if (!setup->ns) co_return std::unexpected("the network proxy could not start: no loopback namespace");
    auto grant = std::make_shared<const sandbox::egress::Grant>(egress->hosts, egress->registries);
    auto started = EgressProxy::start(co_await asio::this_coro::executor, std::move(grant), *setup->ns);
    if (!started) co_return std::unexpected("the network proxy could not start: " + started.error());
    setup->proxy.emplace(std::move(*started));
  }
  co_return std::unique_ptr<sandbox::CommandSetup>(std::move(setup));
}

asio::awaitable<RuntimeResult<std::unique_ptr<sandbox::Command>>> HostRuntime::start_command(
    sandbox::CommandSpec spec, std::unique_ptr<sandbox::CommandSetup> setup) {
  count_write();
  auto workdir = macos_workdir(spec.workspace);
  if (!workdir) co_return std::unexpected("not a local workspace: " + spec.workspace);
  // The cast is unchecked: the setup must be one that this class's set_up made. Ownership passes
  // to own, which frees it on every return path.
  std::unique_ptr<LocalSetup> own(static_cast<LocalSetup*>(setup.release()));
  std::optional<fs::path> project;
  if (spec.project_root) project = fs::path(*spec.project_root);
  // Any kind but "process" becomes a one-shot command, which starts when it is waited for. A
  // process starts right here, and its scratch folder, proxy and namespace move to the runner,
  // since own ends with this call.
  if (spec.kind != "process")
    co_return std::make_unique<LocalCommand>(runner_, std::move(*workdir), std::move(project),
                                             std::move(spec.command), std::move(spec.policy), std::move(own));
  // The caller keeps the task's limit.
  auto started = co_await runner_.start_process(
      spec.task_id, std::move(*workdir), spec.command, spec.policy, std::move(own->scratch),
      std::move(own->proxy), std::move(own->ns), std::numeric_limits<std::size_t>::max(), std::move(project));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::make_unique<LocalProcess>(runner_, std::move(spec.task_id), std::move(*started));
}

// The task's loopback namespace, held by each of its processes, is what they share.
asio::awaitable<RuntimeResult<std::unique_ptr<sandbox::Command>>> HostRuntime::start_process_network(
    std::string, std::string, const sandbox::CommandSetup&) {
  count_write();
  // Success with a null pointer: callers must not take the result for a command they can use.
  co_return std::unique_ptr<sandbox::Command>();
}

asio::awaitable<RuntimeResult<sandbox::FoundCommand>> HostRuntime::find_command(std::string,
                                                                                std::optional<std::string>) {
  // An empty answer rather than an error, as for the leftover and network queries below.
  co_return sandbox::FoundCommand{};
}

asio::awaitable<RuntimeResult<sandbox::Leftovers>> HostRuntime::leftovers() {
  co_return sandbox::Leftovers{};
}

asio::awaitable<RuntimeResult<void>> HostRuntime::remove_command(std::string) {
  // Succeeds for any name, known or not.
  co_return RuntimeResult<void>{};
}

asio::awaitable<RuntimeResult<std::vector<std::string>>> HostRuntime::networks() {
  co_return std::vector<std::string>();
}

asio::awaitable<RuntimeResult<void>> HostRuntime::remove_network(std::string) {
  co_return RuntimeResult<void>{};
}

asio::awaitable<void> HostRuntime::shut_down() { co_return; }

}  // namespace tarn_engine::local_sandbox

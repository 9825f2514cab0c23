// Command containers, attached containers and their small operations.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/json/value.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/wire.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;
using json = nlohmann::json;

// ---------------------------------------------------------------- JSON forms

json labels_json(const Labels& labels) {
  // Starts as an object so that no labels give {}; a default-made json value would be sent as
  // null.
  json out = json::object();
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

// Turns the settings into the HostConfig object of a create request. Mounts starts as an array,
// Tmpfs and the log options as objects, so that empty ones are sent as [] and {} rather than null.
json host_config_json(const HostConfig& h) {
  json mounts = json::array();
  for (const auto& m : h.mounts) {
    mounts.push_back(
        {{"Type", m.type}, {"Source", m.source}, {"Target", m.target}, {"ReadOnly", m.read_only}});
  }
  json tmpfs = json::object();
  for (const auto& [k, v] : h.tmpfs) tmpfs[k] = v;
  json log = json::object();
  for (const auto& [k, v] : h.log_config) log[k] = v;
  json out = {{"Memory", h.memory},
              {"MemorySwap", h.memory_swap},
              {"NanoCpus", h.nano_cpus},
              {"PidsLimit", h.pids_limit},
              {"NetworkMode", h.network_mode},
              {"Mounts", mounts},
              {"CapDrop", h.cap_drop},
              {"SecurityOpt", h.security_opt},
              {"Tmpfs", tmpfs},
              {"LogConfig", {{"Type", h.log_type}, {"Config", log}}},
              {"RestartPolicy", {{"Name", h.restart_policy}}},
              {"AutoRemove", h.auto_remove},
              {"ReadonlyRootfs", h.readonly_rootfs}};
  // Written only when there is something to add; otherwise the key is absent from the request.
  if (!h.cap_add.empty()) out["CapAdd"] = h.cap_add;
  return out;
}

// The `filters` value for the daemon's list calls. Owner abc gives {"label":["tarn.owner=abc"]},
// encoded for the query string. The container, volume and network listings below all pass it, so
// they return only what carries this owner's label.
std::string owner_filter(const std::string& owner) {
  return encode(json{{"label", json::array({"tarn.owner=" + owner})}}.dump());
}

// Text that does not parse becomes nullopt, so callers turn a bad answer into their own error or
// an empty result.
std::optional<json> parse_body(std::string_view body) {
  auto v = tarn_domain::json::read_value(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// True only for a real JSON true: a missing key, a null, a string or a non-object all read as
// false.
bool flag(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The id from a create answer. Callers treat nullopt and an empty string alike, as a container
// whose id is unknown.
std::optional<std::string> id_of(const std::string& body) {
  auto v = parse_body(body);
  if (v && v->is_object() && v->contains("Id") && (*v)["Id"].is_string())
    return (*v)["Id"].get<std::string>();
  return std::nullopt;
}

// Accepts any JSON value: null or another non-object gives no labels, and an entry whose value is
// not a string is left out.
Labels labels_of(const json& v) {
  Labels out;
  if (!v.is_object()) return out;
  for (const auto& [k, val] : v.items()) {
    if (val.is_string()) out[k] = val.get<std::string>();
  }
  return out;
}

// ------------------------------------------------------------- the watcher

struct OutputCounter::State {
  // The timer serves as an event. Its expiry is the far end of time, so it does not fire by
  // itself; watch() cancels it to wake whoever waits in finish().
  explicit State(const asio::any_io_executor& ex) : done_signal(ex, asio::steady_timer::time_point::max()) {}
  // Atomic because so_far() may read it while the watcher is still adding.
  std::atomic<std::uint64_t> count{0};
  bool done = false;
  bool clean = false;
  asio::steady_timer done_signal;
  // A second handle on the stream being watched, kept so that start_operation() can close it when
  // the container fails to start. watch() clears it at the end.
  std::optional<AttachStream> stream;
};

namespace {

// Counts a container's output bytes until its stream ends. It holds its own reference to the
// state, so the state lives as long as the watcher even if the OutputCounter is gone. `clean`
// becomes true only at a proper end of stream; a read error leaves it false, which makes finish()
// withhold the count.
asio::awaitable<void> watch(std::shared_ptr<OutputCounter::State> state, AttachStream stream) {
  bool clean = false;
  while (true) {
    auto frame = co_await stream.next();
    if (!frame) break;
    if (!*frame) {
      clean = true;
      break;
    }
    // Stream 1 is standard output and 2 is standard error in Docker's framing; frames of another
    // number are not counted.
    if ((*frame)->stream == 1 || (*frame)->stream == 2) {
      state->count.fetch_add((*frame)->bytes.size(), std::memory_order_relaxed);
    }
  }
  stream.close();
  state->stream.reset();
  // Both flags are set before the cancel, so finish() finds them in place when it resumes.
  state->clean = clean;
  state->done = true;
  state->done_signal.cancel();
}

}  // namespace

// Consumes the counter and gives the total, or nullopt when the stream has not ended within 5
// seconds or ended in an error, since a partial count would pass for a full one.
asio::awaitable<std::optional<std::uint64_t>> OutputCounter::finish() && {
  auto state = std::move(state_);
  // Checked before waiting: a watcher that has already finished has already cancelled the timer,
  // and a wait begun now would last the full 5 seconds.
  if (!state->done) {
    state->done_signal.expires_after(std::chrono::seconds(5));
    boost::system::error_code ec;
    // Being cancelled by the watcher is the normal way out, so the error goes into `ec` instead of
    // being thrown; the flags tell what happened.
    co_await state->done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!state->done || !state->clean) co_return std::nullopt;
  co_return state->count.load();
}

std::uint64_t OutputCounter::so_far() const { return state_->count.load(); }

// ------------------------------------------------------------- operations

asio::awaitable<DockerResult<StartedOperation>> DockerSandbox::start_operation(OperationSpec spec) {
  // Settles the whole configuration before the first call to the daemon: locked_down() gives the
  // base, and the branches below change only the network mode, the mounts, /tmp and the
  // environment.
  HostConfig host = locked_down({workspace_mount(spec.workspace, spec.read_only)}, spec.limits);
  std::vector<std::string> env = {"HOME=/tmp",
                                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  // The task's cache volume outlives the command; without one the caches
  // are in the command's own /tmp.
  if (spec.cache_volume)
    host.mounts.push_back(Mount{"volume", *spec.cache_volume, std::string(CACHE_MOUNT), false});
  bool cached = false;
  // Points npm, pip and cargo at the cache volume, or at /tmp when there is none. `cached` records
  // that it ran, so the later call for offline commands does not add the same variables twice.
  const auto caches = [&env, &cached, &spec] {
    cached = true;
    if (spec.cache_volume) {
      env.push_back(fmt::format("npm_config_cache={}/npm", CACHE_MOUNT));
      env.push_back(fmt::format("PIP_CACHE_DIR={}/pip", CACHE_MOUNT));
      env.push_back(fmt::format("CARGO_HOME={}/cargo", CACHE_MOUNT));
      return;
    }
    env.push_back("npm_config_cache=/tmp/.npm");
    env.push_back("PIP_CACHE_DIR=/tmp/.pip");
    env.push_back("CARGO_HOME=/tmp/.cargo");
  };
  // The order decides the network: bridge wins over an egress network, and with neither the mode
  // stays as locked_down() set it unless a network container is named. Both networked branches set
  // /tmp to 768 MB, as fetched packages may land there.
  if (spec.bridge) {
    host.network_mode = "bridge";
    host.tmpfs["/tmp"] = "rw,noexec,nosuid,size=768m";
    caches();
  } else if (spec.egress_network) {
    host.network_mode = *spec.egress_network;
    host.tmpfs["/tmp"] = "rw,noexec,nosuid,size=768m";
    std::string proxy = "http://tarn-egress:3128";
    if (spec.egress_grant) proxy = fmt::format("http://{}@tarn-egress:3128", *spec.egress_grant);
    // Programs differ in which spelling they read, so both cases are set, along with npm's own
    // settings.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "npm_config_https_proxy", "npm_config_proxy"}) {
      env.push_back(fmt::format("{}={}", name, proxy));
    }
    env.push_back("NO_PROXY=localhost,127.0.0.1");
    env.push_back("no_proxy=localhost,127.0.0.1");
    env.push_back("NODE_USE_ENV_PROXY=1");
    caches();
  }
  // Sharing another container's network replaces the egress network's mode set above, while the
  // proxy variables already in `env` stay. It has no effect on a bridge command.
  if (spec.network_container && !spec.bridge)
    host.network_mode = fmt::format("container:{}", *spec.network_container);
  // An offline build reads what an earlier command of the task fetched.
  if (spec.cache_volume && !cached) caches();
  // Any one of the three turns networking on; with none of them the container is created with
  // NetworkDisabled.
  const bool networked = spec.bridge || spec.egress_network || spec.network_container;

  json config = {{"Image", spec.image},
                 {"Cmd", {"/bin/sh", "-c", spec.command}},
                 {"WorkingDir", "/workspace"},
                 {"User", container_user(spec.workspace)},
                 {"Env", env},
                 {"Labels", labels_json(labels(spec.kind, {{"tarn.task", spec.task_id},
                                                           {"tarn.epoch", std::to_string(spec.epoch)},
                                                           {"tarn.operation", spec.operation_id}}))},
                 {"NetworkDisabled", !networked},
                 {"HostConfig", host_config_json(host)}};
  // The name is derived from the operation id, so the container can be addressed even when the
  // daemon's answer gives no id, as the removal below does.
  const std::string name = spec.kind == "process" ? process_container_name(spec.operation_id)
                                                  : operation_container_name(spec.operation_id);

  auto created = co_await api_.call("POST", "/containers/create?name=" + encode(name), config.dump(),
                                    "application/json");
  if (!created) co_return std::unexpected(err("creating operation container", created.error()));
  const std::string id = id_of(created->body).value_or("");
  if (id.empty()) {
    (void)co_await remove_container(name);
    co_return std::unexpected(err("creating operation container", "the daemon reported no container id"));
  }

  // Here the container exists but is neither attached nor started.
  util::pause_point("operation.created");

  std::optional<OutputCounter> counter;
  std::shared_ptr<OutputCounter::State> state;
  // Attached before the start, so that output written in the command's first moments is counted
  // too. A failed attach is not an error: the command still runs, and the result simply has no
  // counter.
  auto attached =
      co_await api_.attach(fmt::format("/containers/{}/attach?stream=1&stdout=1&stderr=1", encode(id)));
  if (attached) {
    // The attach asks for no standard input, so the sending side is closed at once.
    attached->close_input();
    state = std::make_shared<OutputCounter::State>(api_.executor());
    // The copy has to be stored before the original is moved into the watcher on the next line.
    state->stream = *attached;
    asio::co_spawn(api_.executor(), watch(state, std::move(*attached)), asio::detached);
    counter.emplace(state);
  }

  auto started = co_await api_.call("POST", fmt::format("/containers/{}/start", encode(id)));
  if (!started) {
    // Closing the stream lets the detached watcher end, as a container that never started would
    // give it nothing to read. The container is then removed, and a failure of that removal is
    // ignored so that the start error is the one reported.
    if (state && state->stream) state->stream->close();
    (void)co_await remove_container(id);
    co_return std::unexpected(err("starting operation container", started.error()));
  }
  co_return StartedOperation{std::move(id), std::move(counter)};
}

asio::awaitable<DockerResult<AttachedContainer>> DockerSandbox::start_attached(
    std::string name, std::string image, std::string kind, std::vector<std::string> command,
    std::vector<std::string> extra_env, std::optional<std::string> workspace, bool read_only, Limits limits) {
  // Without a workspace nothing is mounted. Networking is off in either case, so the client
  // reaches this container only through its attached streams.
  std::vector<Mount> mounts;
  if (workspace) mounts.push_back(workspace_mount(*workspace, read_only));
  const HostConfig host = locked_down(std::move(mounts), limits);
  std::vector<std::string> env = {
      "HOME=/tmp", "PATH=/usr/local/cargo/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  // Added after HOME and PATH, in the caller's order.
  for (auto& e : extra_env) env.push_back(std::move(e));
  // Tty is false so that output arrives as frames that tell standard output from standard error.
  // OpenStdin keeps the input available to the attached client, and StdinOnce false keeps it open
  // after a client detaches.
  json config = {{"Image", image},
                 {"Cmd", command},
                 {"WorkingDir", "/workspace"},
                 {"User", container_user(workspace)},
                 {"Env", env},
                 {"Labels", labels_json(labels(kind))},
                 {"AttachStdin", true},
                 {"AttachStdout", true},
                 {"AttachStderr", true},
                 {"Tty", false},
                 {"OpenStdin", true},
                 {"StdinOnce", false},
                 {"NetworkDisabled", true},
                 {"HostConfig", host_config_json(host)}};
  std::string what = "container";
  co_return co_await create_attach_start(*this, std::move(name), std::move(config), std::move(what), false);
}

asio::awaitable<DockerResult<AttachedContainer>> create_attach_start(DockerSandbox& docker, std::string name,
                                                                     json config, std::string what,
                                                                     bool raw) {
  // Creates, attaches and then starts, in that order, so no early output is lost. Unlike in
  // start_operation(), a failed attach is fatal here, because the streams are the result. Each
  // failure after the create removes the container before returning. `docker` is held by reference
  // and must outlive the coroutine; `what` only words the errors.
  const Api& api = docker.api();
  auto created =
      co_await api.call("POST", "/containers/create?name=" + encode(name), config.dump(), "application/json");
  if (!created) co_return std::unexpected(err("creating " + what, created.error()));
  // Without an id the container can be removed only by the name it was created under.
  const std::string id = id_of(created->body).value_or("");
  if (id.empty()) {
    (void)co_await docker.remove_container(name);
    co_return std::unexpected(err("creating " + what, "the daemon reported no container id"));
  }
  auto attached = co_await api.attach(
      fmt::format("/containers/{}/attach?stream=1&stdin=1&stdout=1&stderr=1", encode(id)), raw);
  if (!attached) {
    (void)co_await docker.remove_container(id);
    co_return std::unexpected(err("attaching to " + what, attached.error()));
  }
  auto started = co_await api.call("POST", fmt::format("/containers/{}/start", encode(id)));
  if (!started) {
    // The stream is closed before the container is removed, as no caller will receive it.
    attached->close();
    (void)co_await docker.remove_container(id);
    co_return std::unexpected(err("starting " + what, started.error()));
  }
  co_return AttachedContainer{id, std::move(*attached)};
}

namespace {

// Both reads keep the newest 8 MiB, cutting only once 16 MiB have gathered.
constexpr std::size_t LOG_KEEP = 8u << 20, LOG_GROW_LIMIT = 16u << 20;

// Hands every frame of the container's whole log to `add`, in order.
template <class Api, class Add>
asio::awaitable<DockerResult<void>> each_log_frame(Api& api, const std::string& container, bool timestamps,
                                                   Add add) {
  // follow=0 makes the daemon end the stream after what is logged so far, so the loop ends even
  // while the container is running.
  auto opened = co_await api.stream(
      "GET", fmt::format("/containers/{}/logs?stdout=1&stderr=1&tail=all&follow=0&timestamps={}",
                         encode(container), timestamps ? 1 : 0));
  if (!opened) co_return std::unexpected(err("reading output", opened.error()));
  // Chunks do not line up with frames: one may hold several frames or only part of one. The reader
  // therefore lives across chunks and is emptied after each.
  FrameReader frames;
  while (true) {
    auto chunk = co_await opened->next_chunk();
    if (!chunk) co_return std::unexpected(err("reading output", chunk.error().text));
    // An empty optional is the end of the log; a failed read was handled above and discards what
    // was gathered.
    if (!*chunk) co_return DockerResult<void>{};
    frames.feed(**chunk);
    while (auto f = frames.next()) add(std::move(*f));
  }
}

}  // namespace

asio::awaitable<DockerResult<Output>> DockerSandbox::read_output(std::string container) {
  Output out;
  // Cuts at an exact byte, so the kept text may begin in the middle of a line; `dropped` tells the
  // caller that the start is gone.
  const auto cut_to = [&](std::size_t limit) {
    if (out.bytes.size() <= limit) return;
    out.bytes.erase(0, out.bytes.size() - limit);
    out.dropped = true;
  };
  const auto add = [&](Frame f) {
    out.bytes += f.bytes;
    // Two limits keep the cost down. The first byte past 16 MiB cuts the text to 8 MiB, so another
    // 8 MiB must arrive before the next cut, instead of every frame moving the whole buffer.
    if (out.bytes.size() > LOG_GROW_LIMIT) cut_to(LOG_KEEP);
  };
  auto read = co_await each_log_frame(api_, container, false, add);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The text may end anywhere up to 16 MiB, so a last cut brings it to the promised 8 MiB.
  cut_to(LOG_KEEP);
  co_return out;
}

asio::awaitable<DockerResult<Log>> DockerSandbox::read_log(std::string container) {
  Log out;
  // Bytes of text in the entries, without their times; it must change with each entry added or
  // removed, since cut_to() relies on it.
  std::size_t held = 0;
  // Cut from the front: the oldest entries go first.
  const auto cut_to = [&](std::size_t limit) {
    std::size_t first = 0;
    // Whole entries go, so the result may be well under the limit. With 3 MiB entries the sixth
    // makes 18 MiB; four are dropped (15, 12, 9, 6) and 6 MiB stay.
    while (held > limit && first < out.entries.size()) {
      held -= out.entries[first++].bytes.size();
      out.dropped = true;
    }
    out.entries.erase(out.entries.begin(), out.entries.begin() + static_cast<std::ptrdiff_t>(first));
  };
  const auto add = [&](Frame f) {
    // "TIME BYTES": the daemon puts the entry's time and one space first.
    LogEntry e;
    // Splits at the first space only, so spaces in the text itself survive. A frame without any
    // space is kept whole, with an empty time.
    if (auto space = f.bytes.find(' '); space != std::string::npos) {
      e.time = f.bytes.substr(0, space);
      e.bytes = f.bytes.substr(space + 1);
    } else {
      e.bytes = std::move(f.bytes);
    }
    held += e.bytes.size();
    out.entries.push_back(std::move(e));
    if (held > LOG_GROW_LIMIT) cut_to(LOG_KEEP);
  };
  auto read = co_await each_log_frame(api_, container, true, add);
  if (!read) co_return std::unexpected(std::move(read.error()));
  cut_to(LOG_KEEP);
  co_return out;
}

asio::awaitable<DockerResult<ContainerStatus>> DockerSandbox::inspect(std::string container) {
  auto answer = co_await api_.call("GET", fmt::format("/containers/{}/json", encode(container)));
  if (!answer) {
    // A container that is gone is an answer, not an error: the default status is returned, and
    // `exists` is set only further down.
    if (answer.error().status == 404) co_return ContainerStatus{};
    co_return std::unexpected(err("inspecting container", answer.error()));
  }
  auto body = parse_body(answer->body);
  if (!body || !body->is_object())
    co_return std::unexpected(err("inspecting container", "the answer is not JSON"));
  ContainerStatus s;
  s.exists = true;
  if (auto st = body->find("State"); st != body->end() && st->is_object()) {
    s.running = flag(*st, "Running");
    s.oom_killed = flag(*st, "OOMKilled");
    if (auto status = st->find("Status"); status != st->end() && status->is_string())
      s.never_started = status->get<std::string>() == "created";
    // An exit code is taken only from a container that has run and stopped. One still in the
    // "created" state would otherwise show a code although nothing ran.
    if (!s.running && !s.never_started) {
      if (auto code = st->find("ExitCode"); code != st->end() && code->is_number_integer()) {
        s.exit_code = code->get<std::int64_t>();
      }
    }
  }
  co_return s;
}

asio::awaitable<DockerResult<ContainerStatus>> DockerSandbox::wait(std::string container,
                                                                   std::chrono::milliseconds longest) {
  // Polls inspect() until the container is not running or the time is up. Reaching the deadline is
  // no error: the status comes back with `running` still true, so callers must check it. A missing
  // or never started container returns at once.
  const auto deadline = std::chrono::steady_clock::now() + longest;
  asio::steady_timer timer(api_.executor());
  while (true) {
    auto status = co_await inspect(container);
    if (!status) co_return std::unexpected(std::move(status.error()));
    // Tested after the inspection, so there is at least one look even with a zero limit. With 250
    // ms the looks fall at about 0, 100, 200 and 300 ms, and the last one returns.
    if (!status->running || std::chrono::steady_clock::now() >= deadline) co_return *status;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<DockerResult<void>> DockerSandbox::stop(std::string container) {
  // SIGKILL gives the command no chance to clean up. A 404 (no such container) or 409 (not
  // running) counts as success, so stopping twice is harmless.
  auto answer =
      co_await api_.call("POST", fmt::format("/containers/{}/kill?signal=SIGKILL", encode(container)));
  if (!answer && answer.error().status != 404 && answer.error().status != 409) {
    co_return std::unexpected(err("stopping container", answer.error()));
  }
  co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<void>> DockerSandbox::pause(std::string container) {
  // A 404 or 409 is accepted, so success does not prove that the container is now paused: it may
  // be gone or in a state that cannot be paused.
  auto answer = co_await api_.call("POST", fmt::format("/containers/{}/pause", encode(container)));
  if (!answer && answer.error().status != 404 && answer.error().status != 409)
    co_return std::unexpected(err("pausing container", answer.error()));
  co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<void>> DockerSandbox::unpause(std::string container) {
  // The same two answers are accepted as in pause(), so resuming a container that is not paused,
  // or no longer exists, succeeds.
  auto answer = co_await api_.call("POST", fmt::format("/containers/{}/unpause", encode(container)));
  if (!answer && answer.error().status != 404 && answer.error().status != 409)
    co_return std::unexpected(err("resuming container", answer.error()));
  co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<void>> DockerSandbox::remove_container(std::string container) {
  // force=1 removes a running container too, and v=0 leaves its anonymous volumes in place.
  // `container` may be an id or a name, which the create paths rely on when no id came back. Being
  // already gone is success.
  auto answer =
      co_await api_.call("DELETE", fmt::format("/containers/{}?force=1&v=0&link=0", encode(container)));
  if (!answer && answer.error().status != 404)
    co_return std::unexpected(err("removing container", answer.error()));
  co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<void>> DockerSandbox::resize(std::string container, std::int64_t columns,
                                                          std::int64_t rows) {
  // Keeps the size within 2 to 500 rows and 2 to 1000 columns: a request for 0 columns and 9999
  // rows becomes 2 by 500.
  const auto h = std::clamp<std::int64_t>(rows, 2, 500);
  const auto w = std::clamp<std::int64_t>(columns, 2, 1000);
  auto answer =
      co_await api_.call("POST", fmt::format("/containers/{}/resize?h={}&w={}", encode(container), h, w));
  // Here a 404 or 409 is an error, unlike in stop() and pause().
  if (!answer) co_return std::unexpected(err("resizing terminal", answer.error()));
  co_return DockerResult<void>{};
}

// ---------------------------------------------------------- owned resources

asio::awaitable<DockerResult<OwnedResources>> DockerSandbox::owned_resources() {
  const std::string filter = owner_filter(owner_);
  OwnedResources out;
  // all=1 includes stopped containers, which the daemon leaves out by default.
  auto containers = co_await api_.call("GET", "/containers/json?all=1&size=0&filters=" + filter);
  if (!containers) co_return std::unexpected(err("listing containers", containers.error()));
  auto list = parse_body(containers->body);
  if (!list || !list->is_array())
    co_return std::unexpected(err("listing containers", "the answer is not a list"));
  for (const auto& c : *list) {
    OwnedContainer oc;
    if (c.contains("Id") && c["Id"].is_string()) oc.id = c["Id"].get<std::string>();
    if (c.contains("Labels")) oc.labels = labels_of(c["Labels"]);
    if (auto names = c.find("Names");
        names != c.end() && names->is_array() && !names->empty() && (*names)[0].is_string()) {
      oc.name = (*names)[0].get<std::string>();
      // The daemon reports names with a leading slash: /abc becomes abc, the form used when the
      // container was created.
      if (oc.name.starts_with('/')) oc.name.erase(0, 1);
    }
    out.containers.push_back(std::move(oc));
  }
  auto volumes = co_await api_.call("GET", "/volumes?filters=" + filter);
  // A failure here fails the whole call, so a caller never takes a list without its volumes for a
  // complete one.
  if (!volumes) co_return std::unexpected(err("listing volumes", volumes.error()));
  auto vbody = parse_body(volumes->body);
  if (!vbody || !vbody->is_object())
    co_return std::unexpected(err("listing volumes", "the answer is not JSON"));
  // The daemon may send null instead of a list when there are no volumes; that gives an empty
  // result, not an error.
  if (auto it = vbody->find("Volumes"); it != vbody->end() && it->is_array()) {
    for (const auto& v : *it) {
      OwnedVolume ov;
      if (v.contains("Name") && v["Name"].is_string()) ov.name = v["Name"].get<std::string>();
      if (v.contains("Labels")) ov.labels = labels_of(v["Labels"]);
      out.volumes.push_back(std::move(ov));
    }
  }
  co_return out;
}

asio::awaitable<DockerResult<std::vector<std::string>>> DockerSandbox::owned_networks() {
  auto answer = co_await api_.call("GET", "/networks?filters=" + owner_filter(owner_));
  if (!answer) co_return std::unexpected(err("listing networks", answer.error()));
  auto list = parse_body(answer->body);
  if (!list || !list->is_array())
    co_return std::unexpected(err("listing networks", "the answer is not a list"));
  std::vector<std::string> out;
  for (const auto& n : *list) {
    // Networks are reported by name alone, so an entry without a text name is skipped.
    if (n.contains("Name") && n["Name"].is_string()) out.push_back(n["Name"].get<std::string>());
  }
  co_return out;
}

}  // namespace tarn_engine::sandbox::docker

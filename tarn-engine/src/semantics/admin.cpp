// Administration of the language servers as a whole: status per workspace,
// image install, removal of every view at engine stop, and the clean-up of
// leftover language-server and terminal containers and view volumes.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/api/index.hpp"
#include "domain/api/semantics.hpp"
#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/terminal/terminals.hpp"
#include "tarn-engine/src/workspace/registry.hpp"

namespace tarn_engine::semantics {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::ServerStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view NO_RUNTIME =
    "no container runtime; semantic analysis is off (the syntax index still works)";
// One limit for the whole set of removals at shutdown, not one per view: ten views share the same
// 1.5 seconds.
constexpr auto SHUTDOWN_BOUND = 1500ms;

// Fills in what is known about a server without asking Docker or a session. The caller still has
// to set the installed flag and the state.
ServerStatus base_status(Server server) {
  ServerStatus s;
  s.server = std::string(server.name());
  for (auto lang : server.languages()) s.languages.emplace_back(lang.name());
  s.image = std::string(server.image());
  return s;
}

// The returned pointer points into the map, so it is valid only while the labels are. Null means
// the label is absent, which differs from a label with an empty value.
const std::string* label(const sandbox::docker::Labels& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? nullptr : &it->second;
}

}  // namespace

// Builds one entry per known server. Each slot is locked by itself, so the answer is a series of
// single snapshots and a later server may change while an earlier one is being described. The
// workspace is looked up only so that its error ends the request; its value is not used.
asio::awaitable<Result<tarn_domain::api::SemanticsStatus>> Semantics::semantics_status(
    tarn_domain::api::IndexStatusRequest request) {
  auto ws_r = co_await engine_.workspaces().workspace(request.workspace_id);
  CO_TRY(std::move(ws_r));
  auto docker_r = co_await engine_.docker().sandbox();
  // A missing runtime is not an error here. The null pointer is carried through the loop and shows
  // up in the state and the reason of the entries.
  std::shared_ptr<sandbox::docker::DockerSandbox> docker = docker_r ? *docker_r : nullptr;
  tarn_domain::api::SemanticsStatus out;
  for (Server server : Server::ALL) {
    ServerStatus st = base_status(server);
    // The image is looked up before the slot's lock is taken, so a slow Docker answer does not
    // hold up other users of the slot.
    if (docker) {
      std::string image(server.image());
      auto found = co_await docker->local_image(std::move(image));
      st.installed = found.has_value();
    }
    auto s = slot(request.workspace_id, server);
    auto guard = co_await s->mu.lock();
    // A view whose session has died does not count as live; it falls through to the branches below
    // and is described by what the slot and Docker say.
    const bool live = s->view && s->view->session->alive();
    if (live) {
      const auto& session = *s->view->session;
      if (session.definition) st.capabilities.emplace_back("definition");
      if (session.references) st.capabilities.emplace_back("references");
      if (session.implementation) st.capabilities.emplace_back("implementation");
      if (session.call_hierarchy) st.capabilities.emplace_back("call_hierarchy");
      st.server_info = session.server_info;
      st.state = session.busy() ? "busy" : "ready";
    } else if (s->starting) {
      // The order of the branches is the priority: a live session wins, then a start in progress,
      // and only then the missing runtime and the missing image.
      st.state = "starting";
    } else if (!docker) {
      st.state = "failed";
    } else if (!st.installed) {
      st.state = "not_installed";
    } else {
      // Reached with the image present and nothing running: a recorded error tells a server that
      // failed from one that is merely not started.
      st.state = s->error ? "failed" : "stopped";
    }
    st.reason = docker ? s->error : std::optional<std::string>(std::string(NO_RUNTIME));
    st.restarts = s->restarts;
    out.servers.push_back(std::move(st));
  }
  co_return out;
}

// Waits until the image is built and starts no server, which is why a successful answer says
// "stopped".
asio::awaitable<Result<ServerStatus>> Semantics::semantics_install(
    tarn_domain::api::SemanticsInstallRequest request) {
  auto server = Server::parse(request.server);
  if (!server) co_return std::unexpected(EngineError::invalid("unknown language server"));
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  std::string image(server->image()), dockerfile(server->dockerfile());
  auto built = co_await docker->build_image(image, std::move(dockerfile));
  if (!built)
    co_return std::unexpected(
        EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION, built.error()));
  ServerStatus st = base_status(*server);
  // The installed flag comes from a fresh look-up of the image, not from the build having returned
  // without an error.
  auto found = co_await docker->local_image(std::move(image));
  st.installed = found.has_value();
  st.state = "stopped";
  co_return st;
}

asio::awaitable<void> Semantics::semantics_shutdown() {
  std::vector<std::shared_ptr<Slot>> all;
  {
    // The lock covers only the copying of the slot pointers and is released before the first
    // co_await; a std::mutex must not stay held while the coroutine is suspended, as it could
    // resume on another thread.
    std::lock_guard lock(slots_mu_);
    for (auto& [key, s] : slots_) all.push_back(s);
  }
  std::vector<std::shared_ptr<View>> views;
  for (auto& s : all) {
    auto guard = co_await s->mu.lock();
    // The view is taken out of its slot under the slot's lock, so later users of the slot no
    // longer find it, while the local list keeps it alive for the removal below.
    if (s->view) views.push_back(std::move(s->view));
    s->view.reset();
  }
  if (views.empty()) co_return;
  auto docker_r = co_await engine_.docker().sandbox();
  if (!docker_r) co_return;
  auto docker = *docker_r;
  auto ex = co_await asio::this_coro::executor;
  // Each view's removal runs on its own; the whole set has one bound and
  // whatever is still pending then is abandoned.
  auto remaining = std::make_shared<std::size_t>(views.size());
  // The timer serves as a signal: it has no real deadline yet, and the last removal to finish
  // cancels it.
  auto all_done = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  for (const auto& v : views) {
    // The lambda captures nothing and takes everything by value, because the coroutine can outlive
    // this function once the bound has passed. Its arguments live in its own frame and keep the
    // connection, the counter and the timer alive. The container goes first, as Docker refuses to
    // remove a volume that a container still uses.
    auto remove = [](std::shared_ptr<sandbox::docker::DockerSandbox> d, std::string container,
                     std::string volume, std::shared_ptr<std::size_t> left,
                     std::shared_ptr<asio::steady_timer> done) -> asio::awaitable<void> {
      (void)co_await d->remove_container(container);
      (void)co_await d->remove_volume(volume);
      // Failed removals count down too, since their results are dropped. With three views the
      // counter goes 3, 2, 1, 0 and the last step ends the wait.
      if (--*left == 0) done->cancel();
    };
    asio::co_spawn(ex, remove(docker, v->container, v->volume, remaining, all_done), asio::detached);
  }
  // The bound starts here, after all removals are launched. Whether the timer is cancelled or
  // expires, as_tuple hands the outcome back as a value instead of throwing.
  all_done->expires_after(SHUTDOWN_BOUND);
  (void)co_await all_done->async_wait(asio::as_tuple(asio::use_awaitable));
  // The names are released for every view, also for those whose removal was still pending at the
  // bound.
  for (const auto& v : views) release_names(v->container, v->volume);
}

asio::awaitable<void> Semantics::remove_orphan_lsp_resources() {
  // At start-up nothing holds a connection yet: with a cloud sandbox chosen
  // Docker is left alone, and otherwise the clean-up connects for itself, so
  // a session that never uses Docker still owes it nothing at its end.
  if (!co_await engine_.docker().current()) {
    // A backend that cannot be determined is treated like one other than Docker: nothing is
    // cleaned up.
    auto backend = co_await cloud::sandbox_backend(engine_);
    if (!backend || *backend != tarn_domain::api::SandboxBackend::docker) co_return;
  }
  auto docker_r = co_await engine_.docker().held_or_own();
  if (!docker_r) co_return;
  auto docker = *docker_r;
  auto owned = co_await docker->owned_resources();
  if (!owned) co_return;
  // Read after the listing: a view named since is in the registry already.
  const std::set<std::string> live = live_lsp_resources_nowait();
  const std::set<std::string> terminals = engine_.terminals().live_terminal_containers();
  for (const auto& c : owned->containers) {
    const std::string* kind = label(c.labels, "tarn.kind");
    if (!kind) continue;
    // A container is matched by id or by name. The empty name is excluded so that an unnamed
    // container is judged by its id alone.
    const bool spared = live.contains(c.id) || (!c.name.empty() && live.contains(c.name));
    // Each kind is checked against its own registry: terminals against the live terminals, servers
    // against the live views. Any other kind is left alone, as are containers without the label.
    if (*kind == "terminal" && !terminals.contains(c.id) && !(!c.name.empty() && terminals.contains(c.name)))
      (void)co_await docker->remove_container(c.id);
    else if (*kind == "lsp" && !spared)
      (void)co_await docker->remove_container(c.id);
  }
  // Volumes come after the containers, so that a leftover view volume is no longer held by a
  // leftover container when its turn comes.
  for (const auto& v : owned->volumes) {
    const std::string* kind = label(v.labels, "tarn.kind");
    if (kind && *kind == "lsp-view" && !live.contains(v.name)) (void)co_await docker->remove_volume(v.name);
  }
}

}  // namespace tarn_engine::semantics

// The internal egress network and the proxy container that is its only way out.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/wire.hpp"
#include "tarn-engine/src/sandbox/egress/grant.hpp"
#include "tarn-engine/src/sandbox/egress/proxy_program.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Joins the hosts with commas, the form in which the proxy program splits TARN_ALLOW.
std::string allow_list() {
  std::string out;
  for (const auto h : egress::REGISTRY_HOSTS) {
    if (!out.empty()) out.push_back(',');
    out.append(h);
  }
  return out;
}

// The key of a running proxy that can be reused as it is; none otherwise.
std::optional<std::string> reusable_key(const json& c, const std::string& network) {
  if (!c.is_object()) return std::nullopt;
  const json* config = c.contains("Config") && c["Config"].is_object() ? &c["Config"] : nullptr;
  if (config == nullptr) return std::nullopt;
  // A container made for another version may run a different program or expect another form of
  // grant, so it is not reused. The count comes first because a missing label also rules it out.
  if (labels_of(config->value("Labels", json::object())).count("tarn.egress.version") == 0 ||
      labels_of(config->value("Labels", json::object()))["tarn.egress.version"] != EGRESS_VERSION) {
    return std::nullopt;
  }
  const json state = c.value("State", json::object());
  if (!flag(state, "Running")) return std::nullopt;
  const json settings = c.value("NetworkSettings", json::object());
  // A running proxy that is not attached to this network could not be reached by the sandboxes on
  // it.
  if (!settings.is_object() || !settings.contains("Networks") || !settings["Networks"].is_object() ||
      !settings["Networks"].contains(network)) {
    return std::nullopt;
  }
  const json env = config->value("Env", json::array());
  if (!env.is_array()) return std::nullopt;
  for (const auto& e : env) {
    // The prefix is nine characters long, so "TARN_KEY=ab" gives "ab". Reading the key back from
    // the container lets an engine that did not create it sign grants which it accepts.
    if (e.is_string() && e.get<std::string>().starts_with("TARN_KEY=")) return e.get<std::string>().substr(9);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<DockerResult<std::string>> DockerSandbox::ensure_egress() {
  // Held until the inner call has finished, across all its awaits. Without it two commands
  // starting together could both find no proxy and compete to create the same container.
  auto guard = co_await egress_lock_.lock();
  co_return co_await ensure_egress_locked();
}

// The caller must hold egress_lock_. Makes sure of the network first, then reuses the proxy or
// replaces it, and returns the network's name once the key is set.
asio::awaitable<DockerResult<std::string>> DockerSandbox::ensure_egress_locked() {
  const std::string network = egress_network();
  const std::string container = egress_container();

  auto found = co_await api_.call("GET", "/networks/" + encode(network));
  if (found) {
    auto body = parse_body(found->body);
    // The name alone proves nothing: on a network that is not internal, sandboxes could reach the
    // outside without passing the proxy.
    if (!body || !flag(*body, "Internal")) {
      co_return std::unexpected(
          fmt::format("network {} exists but is not internal; refusing to use it", network));
    }
  } else if (found.error().status == 404) {
    const json request = {{"Name", network},
                          {"Driver", "bridge"},
                          {"Internal", true},
                          {"Labels", labels_json(labels("egress"))}};
    auto created = co_await api_.call("POST", "/networks/create", request.dump(), "application/json");
    if (!created) co_return std::unexpected(err("creating the sandbox network", created.error()));
  } else {
    co_return std::unexpected(err("inspecting the sandbox network", found.error()));
  }

  auto proxy = co_await api_.call("GET", fmt::format("/containers/{}/json", encode(container)));
  if (proxy) {
    if (auto body = parse_body(proxy->body)) {
      if (auto key = reusable_key(*body, network)) {
        set_egress_key(std::move(*key));
        co_return network;
      }
    }
    // Reached when the container exists but cannot be reused. It has to go first because the new
    // one takes the same name.
    auto removed = co_await remove_container(container);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }

  auto key = util::random_hex(32);
  if (!key) co_return std::unexpected(err("making the proxy key", key.error().message));
  auto image = co_await ensure_image(proxy_image_);
  if (!image) co_return std::unexpected(std::move(image.error()));

  HostConfig host = locked_down({}, Limits{134'217'728, 2'000'000'000, 64, 600'000});
  // The proxy needs two networks: this one gives it the way out, and the internal one joined below
  // lets sandboxes reach it.
  host.network_mode = "bridge";
  // The allow list and key travel in the environment, where the program reads them at start and
  // reusable_key finds the key later.
  const json config = {
      {"Image", proxy_image_},
      {"Cmd", {"python", "-u", "-c", std::string(egress::PROXY_PROGRAM)}},
      {"User", "65534:65534"},
      {"Env", {"TARN_ALLOW=" + allow_list(), "TARN_KEY=" + *key, "PYTHONDONTWRITEBYTECODE=1"}},
      {"Labels", labels_json(labels("egress", {{"tarn.egress.version", std::string(EGRESS_VERSION)}}))},
      {"HostConfig", host_config_json(host)}};
  auto created = co_await api_.call("POST", "/containers/create?name=" + encode(container), config.dump(),
                                    "application/json");
  if (!created) co_return std::unexpected(err("creating the registry proxy", created.error()));
  // Docker accepts a name wherever it takes an id, so the name serves when the reply holds no id.
  const std::string id = id_of(created->body).value_or(container);
  // Containers on this network can resolve the alias "tarn-egress". Attaching comes before the
  // start, so the proxy is on both networks by the time it reports ready.
  const json connect = {{"Container", id}, {"EndpointConfig", {{"Aliases", {"tarn-egress"}}}}};
  auto attached = co_await api_.call("POST", fmt::format("/networks/{}/connect", encode(network)),
                                     connect.dump(), "application/json");
  if (!attached) co_return std::unexpected(err("attaching the registry proxy", attached.error()));
  auto started = co_await api_.call("POST", fmt::format("/containers/{}/start", encode(id)));
  if (!started) co_return std::unexpected(err("starting the registry proxy", started.error()));

  asio::steady_timer pause(api_.executor());
  // Up to 50 looks with 100 ms between them, so about five seconds plus the time of the calls.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto output = co_await read_output(id);
    // The program prints "ready" only after its server is listening. The key is stored only then,
    // so a proxy that failed to start leaves no key behind.
    if (output && output->bytes.find("ready") != std::string::npos) {
      set_egress_key(std::move(*key));
      co_return network;
    }
    auto status = co_await inspect(id);
    // A container that has exited will not become ready, so the wait ends early.
    if (!status || !status->running) break;
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
  (void)co_await remove_container(id);
  co_return std::unexpected(std::string("the registry proxy did not start"));
}

// Collects the "host:port" of each refusal the proxy logged for this command. All commands share
// the container's log, so lines are picked by the command's name.
asio::awaitable<std::vector<std::string>> DockerSandbox::egress_refusals(std::string command, bool wait) {
  std::vector<std::string> found;
  asio::steady_timer pause(api_.executor());
  // With `wait`, a refusal that is not in the log yet gets three more chances, 750 ms in all; the
  // first read that finds something ends the loop.
  const int reads = wait ? 4 : 1;
  for (int i = 0; i < reads; ++i) {
    if (i > 0) {
      pause.expires_after(std::chrono::milliseconds(250));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // follow=0 makes the stream end at the present end of the log. Only the last 2000 lines are
    // read, so older refusals are not seen.
    auto opened = co_await api_.stream(
        "GET", fmt::format("/containers/{}/logs?stdout=1&stderr=1&tail=2000&follow=0&timestamps=0",
                           encode(egress_container())));
    if (opened) {
      std::string text;
      // Docker sends the log in frames that need not line up with the chunks, so each chunk is fed
      // in and the complete frames taken out. Lines are split only after all text is joined.
      FrameReader frames;
      while (true) {
        auto chunk = co_await opened->next_chunk();
        if (!chunk || !*chunk) break;
        frames.feed(**chunk);
        while (auto f = frames.next()) text += f->bytes;
      }
      std::size_t start = 0;
      while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without a newline still counts; start then passes the end of the text and
        // the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::vector<std::string_view> words;
        std::size_t p = 0;
        while (p < line.size() && words.size() < 3) {
          while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
          const std::size_t q = p;
          while (p < line.size() && !std::isspace(static_cast<unsigned char>(line[p]))) ++p;
          if (p > q) words.push_back(line.substr(q, p - q));
        }
        // "refused c1 pypi.org:80" matches command "c1" and yields "pypi.org:80". A request
        // without a usable grant is logged under "-" or "?" in place of a command.
        if (words.size() == 3 && words[0] == "refused" && words[1] == command &&
            std::find(found.begin(), found.end(), words[2]) == found.end()) {
          // Makes a string of its own, because the words are views into `text`, which is gone
          // after this pass.
          found.emplace_back(words[2]);
        }
      }
    }
    if (!found.empty()) break;
  }
  co_return found;
}

}  // namespace tarn_engine::sandbox::docker

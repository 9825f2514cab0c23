// The project's sandbox: found by its label, else created; started when
// stopped or archived; waited for; its network set for this run; its project
// folder made. The engine keeps nothing of it between runs, and never deletes
// or changes a sandbox it skips.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn-engine/src/sandbox/daytona/client.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::sandbox::daytona {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::uint32_t FOLDER_TIMEOUT_S = 30;
constexpr std::string_view LABEL = "tarn-project";

std::optional<std::string> string_member(const json& record, std::string_view name) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool one_of(const std::optional<std::string>& state, std::initializer_list<std::string_view> names) {
  if (!state) return false;
  for (const auto name : names)
    if (*state == name) return true;
  return false;
}

error::EngineError refused(std::string message) { return error::unavailable(std::move(message)); }

// The last line of a command's output, without its line break, trimmed.
std::string last_line(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output.ends_with('\r')) output.remove_suffix(1);
  const auto nl = output.rfind('\n');
  if (nl != std::string_view::npos) output.remove_prefix(nl + 1);
  return std::string(util::trim(output));
}

}  // namespace

asio::awaitable<Result<SandboxRef>> Client::ensure(std::string project, bool allow_network) const {
  // 1-2. The first listed sandbox that is not gone or failing.
  const std::string labels = json{{LABEL, project}}.dump();
  http::Request list{.method = "GET", .url = with_query(base_ + "/sandbox", {{"labels", labels}})};
  auto listing = call(std::move(list), "listing sandboxes");
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(refused(std::move(listed.error())));
  const json* items = nullptr;
  if (listed->is_object() && listed->contains("items") && (*listed)["items"].is_array())
    items = &(*listed)["items"];
  else if (listed->is_array())
    items = &*listed;
  std::optional<json> record;
  if (items != nullptr) {
    for (const json& candidate : *items) {
      if (one_of(string_member(candidate, "state"), {"error", "destroyed", "destroying", "build_failed"}))
        continue;
      record = candidate;
      break;
    }
  }
  // 3. None usable: a new one beside whatever is left.
  if (!record) {
    nlohmann::ordered_json body;
    body["labels"] = {{LABEL, project}};
    body["public"] = false;
    body["autoStopInterval"] = 15;
    body["autoArchiveInterval"] = 10080;
    auto creating = call(json_request("POST", base_ + "/sandbox", body.dump()), "creating a sandbox");
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(refused(std::move(created.error())));
    record = std::move(*created);
  }
  // 4.
  const auto id = string_member(*record, "id");
  if (!id) co_return std::unexpected(refused(fail("creating a sandbox", "no id in the answer")));
  // 5. The record keeps its old state until the next read.
  if (one_of(string_member(*record, "state"), {"stopped", "archived"})) {
    auto starting =
        call(http::Request{.method = "POST", .url = fmt::format("{}/sandbox/{}/start", base_, *id)},
             "starting the sandbox");
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(refused(std::move(started.error())));
  }
  // 6. A started sandbox costs no read.
  const auto deadline = std::chrono::steady_clock::now() + start_wait_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    const auto state = string_member(*record, "state");
    if (state == "started") break;
    if (one_of(state, {"error", "build_failed", "destroyed"}))
      co_return std::unexpected(refused(fail(
          "the sandbox failed to start", string_member(*record, "errorReason").value_or("unknown reason"))));
    if (std::chrono::steady_clock::now() > deadline)
      co_return std::unexpected(refused(fail("the sandbox did not start in 3 minutes", state.value_or("?"))));
    timer.expires_after(START_POLL);
    co_await timer.async_wait(asio::use_awaitable);
    auto reading = call(http::Request{.method = "GET", .url = fmt::format("{}/sandbox/{}", base_, *id)},
                        "reading the sandbox");
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(refused(std::move(read.error())));
    record = std::move(*read);
  }
  // 7. Every run: an earlier one may have left the other setting.
  const json network{{"networkBlockAll", !allow_network}};
  auto setting =
      call(json_request("POST", fmt::format("{}/sandbox/{}/network-settings", base_, *id), network.dump()),
           "setting the network");
  auto set = co_await std::move(setting);
  if (!set) co_return std::unexpected(refused(std::move(set.error())));
  // 8. The key goes only to the API's origin or the service's own hosts.
  std::string proxy = string_member(*record, "toolboxProxyUrl").value_or(std::string(DEFAULT_TOOLBOX_URL));
  while (proxy.ends_with('/')) proxy.pop_back();
  if (!toolbox_allowed(base_, proxy))
    co_return std::unexpected(refused(fail("the sandbox's toolbox address is not a Daytona host", proxy)));
  SandboxRef sandbox{.id = *id, .toolbox = fmt::format("{}/{}", proxy, *id)};
  // 9.
  auto making =
      exec(sandbox, R"(mkdir -p "$HOME/workspace" && cd "$HOME/workspace" && pwd)", FOLDER_TIMEOUT_S);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(refused(std::move(made.error())));
  std::string root = last_line(made->output);
  if (made->exit_code != 0 || !root.starts_with('/'))
    co_return std::unexpected(refused(fail("preparing the project folder", excerpt(made->output))));
  sandbox.root = std::move(root);
  co_return sandbox;
}

}  // namespace tarn_engine::sandbox::daytona

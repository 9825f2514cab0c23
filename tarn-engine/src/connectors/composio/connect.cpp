/*
 * Connects a key to a broker toolkit in two stages joined by a sign-in flow. The request coroutine
 * gathers a client, a broker user and an auth config, obtains a link, opens the flow and answers
 * with it. A detached task then polls the account through the same client, records the tools once
 * it is active, and settles the flow. The flow must exist before the task starts, because the task
 * takes its token and ends it by id.
 */
#include "tarn-engine/src/connectors/composio/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/connectors/composio/broker.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::connectors::composio {

namespace asio = boost::asio;
using storage::Connection;

namespace {

// One broker failure kind, or an engine error as it came.
using Ended = std::optional<error::EngineError>;

// Answers none, not an error, when the toolkit has no config yet; that is what sends
// connect_broker_to to the broker for one.
asio::awaitable<Result<std::optional<std::string>>> stored_config(Engine& engine, std::string slug) {
  auto select = [](Connection& c, const std::string& slug) {
    return c.query_optional<std::string>(
        "SELECT auth_config_id FROM connector_broker_configs WHERE toolkit = ?", slug);
  };
  co_return co_await engine.storage().read(select, std::move(slug));
}

asio::awaitable<Result<void>> keep_config(Engine& engine, std::string slug, std::string id) {
  auto insert = [](Connection& c, const std::string& slug, const std::string& id) -> Result<void> {
    TRY(c.execute("INSERT OR REPLACE INTO connector_broker_configs (toolkit, auth_config_id) VALUES (?, ?)",
                  slug, id));
    return ok();
  };
  co_return co_await engine.storage().read(insert, std::move(slug), std::move(id));
}

// Waits for the first of: the token (Canceled), the deadline (TimedOut), the
// next tick (none), tested in that order.
asio::awaitable<std::optional<BrokerError>> next_cycle(const CancellationToken& token,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::milliseconds tick) {
  using namespace asio::experimental::awaitable_operators;
  if (!token.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
    // The wait is clipped to the deadline: with a tick of 2000 ms and 500 ms left, the timer runs
    // for 500 ms instead of overshooting by 1500.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::min(deadline, std::chrono::steady_clock::now() + tick));
    auto waiting = token.cancelled() || timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
  // The state is read again here instead of asking which wait finished, so a cancel that arrives
  // together with the deadline reports Canceled.
  if (token.is_cancelled()) co_return BrokerError::Canceled;
  if (std::chrono::steady_clock::now() >= deadline) co_return BrokerError::TimedOut;
  co_return std::nullopt;
}

// Follows the account until it is active, then lists and records.
asio::awaitable<Ended> follow(std::shared_ptr<Engine> engine, CancellationToken token, Client client,
                              std::string key, std::string name, std::string slug, std::string account,
                              WaitLimits limits) {
  // Fixed once before the loop, so time spent inside status requests counts against the limit as
  // well as the ticks.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  while (true) {
    auto waiting = next_cycle(token, deadline, limits.tick);
    if (auto ended = co_await std::move(waiting)) co_return broker_error(static_cast<unsigned>(*ended));
    auto asking = client.account_status(account);
    auto status = co_await std::move(asking);
    // One lost request does not end the flow: Unreachable goes back to the wait, and the deadline
    // bounds how long that can repeat.
    if (!status && status.error() == BrokerError::Unreachable) continue;
    if (!status) co_return broker_error(static_cast<unsigned>(status.error()));
    if (*status == "ACTIVE") break;
    // These three states end the wait with an error; any other text except ACTIVE leads to another
    // round.
    if (*status == "FAILED" || *status == "EXPIRED" || *status == "INACTIVE")
      co_return broker_error(static_cast<unsigned>(BrokerError::NotConnected));
  }
  auto listing = client.list_tools(slug);
  auto tools = co_await std::move(listing);
  if (!tools) co_return broker_error(static_cast<unsigned>(tools.error()));
  // Tools for which broker_record answers none are left out; the connector is still recorded with
  // the rest, even if no tool remains.
  std::vector<ToolRecord> records;
  for (const auto& t : *tools)
    if (auto r = broker_record(key, t.slug, t.name, t.description, t.input_schema, t.read_only))
      records.push_back(std::move(*r));
  auto recording = engine->connectors().connector_connected(
      {.key = key, .name = std::move(name), .broker = std::pair(slug, account), .via_broker = true},
      std::move(records));
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return std::move(recorded.error());
  co_return std::nullopt;
}

// Runs detached, so it takes its arguments by value and keeps the engine alive until the flow is
// settled. An empty Ended becomes success, anything else the flow's error.
asio::awaitable<void> wait_task(std::shared_ptr<Engine> engine, std::string flow, CancellationToken token,
                                Client client, std::string key, std::string name, std::string slug,
                                std::string account, WaitLimits limits) {
  auto following = follow(engine, token, std::move(client), std::move(key), std::move(name), std::move(slug),
                          std::move(account), limits);
  auto ended = co_await std::move(following);
  engine->connectors().end_flow(flow,
                                ended ? Result<void>(std::unexpected(std::move(*ended))) : Result<void>());
}

}  // namespace

asio::awaitable<Result<std::string>> broker_user(Engine& engine) {
  co_return co_await engine.storage().set_meta_if_missing("composio_user_id", util::new_id("tarn"));
}

asio::awaitable<Result<tarn_domain::api::ConnectorFlowInfo>> connect_broker_to(
    std::shared_ptr<Engine> engine, Broker& broker, std::string key, std::string name, std::string slug,
    WaitLimits limits) {
  const auto failed = [](BrokerError kind) {
    return std::unexpected(broker_error(static_cast<unsigned>(kind)));
  };
  // Each step down to the link returns its failure as the request's own error, since no flow
  // exists yet to carry it.
  auto making = broker.broker_client();
  auto made = co_await std::move(making);
  Client client = CO_TRY(std::move(made));
  auto asking_user = broker_user(*engine);
  auto user_r = co_await std::move(asking_user);
  const std::string user = CO_TRY(std::move(user_r));

  auto reading = stored_config(*engine, slug);
  auto stored_r = co_await std::move(reading);
  std::optional<std::string> config = CO_TRY(std::move(stored_r));
  if (!config) {
    auto finding = client.auth_config(slug);
    auto found = co_await std::move(finding);
    if (!found) co_return failed(found.error());
    // Stored before linking, so a link that fails does not cost another config lookup on the next
    // attempt.
    auto keeping = keep_config(*engine, slug, *found);
    auto kept = co_await std::move(keeping);
    CO_TRY(std::move(kept));
    config = std::move(*found);
  }

  auto asking_cloud = engine->cloud().cloud_signed_in();
  auto cloud_r = co_await std::move(asking_cloud);
  const bool signed_in = CO_TRY(std::move(cloud_r));
  // The connector's name goes along with the link only while the engine is signed in to the cloud;
  // otherwise none is sent.
  auto linking = client.link(*config, user, signed_in ? std::optional(name) : std::nullopt);
  auto link = co_await std::move(linking);
  if (!link) co_return failed(link.error());

  // The same token goes to the wait task, which is how cancelling the flow reaches next_cycle.
  auto [flow, token] = engine->connectors().new_flow(key, link->redirect_url);
  auto executor = co_await asio::this_coro::executor;
  // The flow id is copied into the task because it is still needed below to read the flow back for
  // the answer.
  asio::co_spawn(executor,
                 wait_task(engine, flow, token, std::move(client), key, std::move(name), std::move(slug),
                           std::move(link->account_id), limits),
                 asio::detached);
  co_return engine->connectors().flow_info(flow);
}

}  // namespace tarn_engine::connectors::composio

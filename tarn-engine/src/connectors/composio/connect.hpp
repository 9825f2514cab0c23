// Connecting one broker toolkit for a connector key: the toolkit's
// broker-managed auth config (made once, then kept in
// `connector_broker_configs`), a connected-account link the person opens, and
// a sign-in flow whose wait task follows the account until it is active,
// lists the toolkit's tools and records the connector.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/api/connectors.hpp"
#include "tarn-engine/src/connectors/records.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::connectors::composio {

class Broker;

// How long the wait task follows an account, and how often it asks.
struct WaitLimits {
  std::chrono::milliseconds deadline{300'000};
  std::chrono::milliseconds tick{2'000};
};

// The broker user of this data directory: "tarn_" and 16 hex characters,
// made once and kept in the meta row "composio_user_id".
boost::asio::awaitable<Result<std::string>> broker_user(Engine& engine);

// Links an account and answers the pending flow; the wait task goes on alone
// and ends the flow. `broker` lives as long as the engine.
boost::asio::awaitable<Result<tarn_domain::api::ConnectorFlowInfo>> connect_broker_to(
    std::shared_ptr<Engine> engine, Broker& broker, std::string key, std::string name, std::string slug,
    WaitLimits limits = {});

}  // namespace tarn_engine::connectors::composio

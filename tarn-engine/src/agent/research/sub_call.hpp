// One model call of a sub-agent (a research helper or a background worker):
// its key, its receipt opened under the parent's task and turn (reserving
// against the task's spend budget), the streamed completion, and the receipt
// closed with the sub-agent's outcome texts. A caller dropped while the call
// is open still closes the receipt, as cancelled with its usage incomplete,
// so no receipt stays STARTED and no reservation stays held.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/provider/assembler.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::provider {
class Client;
}

namespace tarn_engine::agent {

struct SubAgent {
  std::string task_id;
  std::string model;
  std::shared_ptr<const provider::Client> client;
  std::string access_key;
  bool cloud = false;
  std::uint32_t turn = 0;
  // "research helper" or "background worker", in the outcome texts.
  std::string who;
};

// The completion, or the failure text that ends the sub-agent's loop. The
// reported prompt tokens are added to `input_total` (nothing when missing).
boost::asio::awaitable<std::expected<provider::Completion, std::string>> sub_agent_call(
    Engine& engine, const SubAgent& agent, std::vector<nlohmann::json> messages, const nlohmann::json& tools,
    CancellationToken cancel, std::int64_t& input_total);

}  // namespace tarn_engine::agent

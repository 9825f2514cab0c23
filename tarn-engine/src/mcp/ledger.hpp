// The `mcp_calls` ledger both kinds of MCP call share: the row written
// RUNNING before a call is sent, its one finish, and the finish of a row
// whose caller went away; and the outcome of a call from the server's answer.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "domain/api/mcp.hpp"
#include "tarn-engine/src/mcp/client/client.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::mcp {

// The tool's text is kept to this many bytes, after redaction.
inline constexpr std::size_t CALL_OUTPUT_LIMIT = 32'768;

// The stored text of a final status.
std::string_view status_text(tarn_domain::api::McpCallStatus s);

Result<void> insert_call_row(storage::Connection& c, const tarn_domain::api::McpCallInfo& info,
                             const std::string& task_id, const std::string& arguments_digest,
                             std::int64_t now);
Result<void> finish_call_row(storage::Connection& c, const tarn_domain::api::McpCallInfo& info,
                             std::int64_t now);
// On the engine's executor: a row nothing else finished, ended as abandoned.
void abandon_call_later(Engine& engine, std::string id);

// Status, output and note from the answer to "tools/call"; true when the
// session broke (no answer in time, or an error in place of a result) and
// must not serve another call. A large result is read on the blocking pool.
boost::asio::awaitable<bool> settle_call(tarn_domain::api::McpCallInfo& info,
                                         client::ClientResult<nlohmann::json> answer,
                                         std::chrono::milliseconds timeout);

// The ledger row's guard: finishes the row as abandoned when its frame
// unwinds before the call's own finish.
struct AbandonGuard {
  Engine& engine;
  std::string id;
  bool finished = false;
  ~AbandonGuard() {
    if (!finished) abandon_call_later(engine, id);
  }
};

}  // namespace tarn_engine::mcp

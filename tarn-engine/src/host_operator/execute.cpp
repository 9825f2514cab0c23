/*
 * Turns one tool call into one request to the desktop endpoint. The tool name picks the path, the
 * argument check and the body: the shell goes through shell_body, the status takes no arguments,
 * and the rest are wrapped as an action. request() then sends the body, and its JSON answer is
 * written out as text; a failure at either stage comes back as the error string.
 */
#include "tarn-engine/src/host_operator/execute.hpp"

#include <nlohmann/json.hpp>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/host_operator/request.hpp"
#include "tarn-engine/src/host_operator/shell_body.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::host_operator {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Out = std::expected<std::string, std::string>;

Out failure(std::string_view text) { return std::unexpected(std::string(text)); }

std::string written(json& value) { return tarn_domain::json::write_value(value); }

}  // namespace

asio::awaitable<Out> execute(std::string task_id, std::string name, std::string arguments) {
  // Parsed once for all tools, but checked in each branch so that the failure text fits the tool.
  auto parsed = tarn_domain::json::read_value(arguments);
  std::string path;
  json body;
  if (name == "host_shell") {
    if (!parsed) co_return failure(INVALID_COMMAND);
    auto shell = shell_body(task_id, *parsed);
    if (!shell) co_return Out(std::unexpected(std::move(shell.error())));
    path = "/shell";
    body = std::move(*shell);
  } else if (name == "computer_status") {
    if (!parsed) co_return failure("Invalid status arguments");
    if (!parsed->is_object() || !parsed->empty()) co_return failure("Status takes no arguments");
    path = "/status";
    body = {{"task", task_id}};
  } else {
    if (!parsed) co_return failure("Invalid operator arguments");
    const char* kind = name == "computer_use"  ? "computer"
                       : name == "browser_use" ? "browser"
                       : name == "chrome_tabs" ? "tabs"
                                               : nullptr;
    // Reached only with readable arguments, so an unknown tool with bad JSON reports invalid
    // arguments instead.
    if (kind == nullptr) co_return failure("Unknown operator tool");
    // A browser_use call, for example, sends its arguments under action, with kind "browser" and
    // the task id.
    path = "/action";
    // Passed on whole: the endpoint reads the tool's own members.
    body = {{"action", std::move(*parsed)}, {"kind", kind}, {"task", task_id}};
  }
  auto answer = co_await request(std::move(path), std::move(body));
  if (!answer) co_return Out(std::unexpected(std::move(answer.error())));
  co_return co_await runtime::run_blocking(written, std::move(*answer));
}

}  // namespace tarn_engine::host_operator


/*
 * Answers the agent's command and process tool calls. A command runs directly or through the
 * approval gate, depending on whether the chat has stored permissions; a process call has its
 * arguments parsed by process_args and is then dispatched by name in process_tool to one of the
 * functions in ProcessCalls. Failures take two ways: an error of the process service becomes the
 * text of an answer, while a failed permission lookup, flush or capture is returned as an error.
 */
#include "tarn-engine/src/agent/tools/command_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/approvals/gate.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/call.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/tools/command_runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Limits the text that is kept; the note clip appends to a cut line comes on top of it.
constexpr std::size_t SUMMARY_BYTES = 300;

std::string text_of(const json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// With a default of 5 and a cap of 60, 90 gives 60, while -3, 2.5 and "7" all give 5.
std::uint32_t count_of(const json& args, std::string_view key, std::uint32_t fallback, std::uint32_t cap) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  // Capped in 64 bits before narrowing: 4294967301 gives the cap, where a cast first would wrap it
  // to 5.
  if (it->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), cap));
  // The JSON parser stores non-negative integers as unsigned, so parsed text gets here only with a
  // negative number, which falls through to the default; a signed value built in code can pass.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(std::min<std::int64_t>(it->get<std::int64_t>(), cap));
  return fallback;
}

}  // namespace

// Hands on no sandbox policy and keeps only the text and the ok flag; the operation id and the
// absorbed paths are dropped.
asio::awaitable<Result<CommandAnswer>> run_tool(Engine& engine, const RunCtx& ctx, Work& work,
                                                std::string command,
                                                std::optional<std::uint32_t> timeout_seconds) {
  auto ran = co_await run_tool_access(engine, ctx, work, std::move(command), timeout_seconds, std::nullopt);
  auto access = CO_TRY(std::move(ran));
  co_return CommandAnswer{std::move(access.text), access.ok};
}

asio::awaitable<Result<CommandAnswer>> run_command(Engine& engine, const RunCtx& ctx, Work& work,
                                                   std::string call_id, const tools::RunArgs& args) {
  auto permissions_r = co_await approvals::chat_permissions(engine, ctx);
  auto permissions = CO_TRY(std::move(permissions_r));
  // The call id plays no part in this branch; only the gate takes it.
  if (!permissions) co_return co_await run_tool(engine, ctx, work, args.command, args.timeout_seconds);
  auto gated =
      co_await approvals::run_command_gated(engine, ctx, work, std::move(call_id), args, *permissions);
  auto out = CO_TRY(std::move(gated));
  co_return CommandAnswer{std::move(out.text), out.ok};
}

ProcessArgs process_args(std::string_view arguments) {
  // With exceptions off, text that does not parse gives a discarded value. That is not an object,
  // so the helpers return their empty string or default for it.
  const json args = json::parse(arguments, nullptr, false);
  ProcessArgs out;
  out.id = text_of(args, "id");
  out.command = text_of(args, "command");
  out.wait_seconds = count_of(args, "wait_seconds", DEFAULT_WAIT_S, MAX_WAIT_S);
  out.yield_seconds = count_of(args, "yield_seconds", DEFAULT_YIELD_S, MAX_YIELD_S);
  return out;
}

// A name should pass this test before it reaches process_summary or process_tool: both treat
// whatever is neither a start nor a read as a stop.
bool is_process_tool(std::string_view name) {
  return name == "start_process" || name == "read_process" || name == "stop_process";
}

std::string process_summary(std::string_view name, const ProcessArgs& args) {
  std::string line;
  if (name == "start_process")
    line = fmt::format("$ {} (background)", args.command);
  else if (name == "read_process")
    line = fmt::format("read {}", args.id);
  else
    line = fmt::format("stop {}", args.id);
  return clip(line, SUMMARY_BYTES);
}

std::string result_summary(std::string_view text) {
  // Without a line feed, find returns npos and the whole text is the line. "exit code 0\r\ndone"
  // gives "exit code 0".
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return clip(line, SUMMARY_BYTES);
}

ProcessCalls engine_processes() {
  return ProcessCalls{&processes::process_start, &processes::process_read, &processes::process_stop};
}

asio::awaitable<Result<CommandAnswer>> process_tool(Engine& engine, const RunFacts& ctx, Work& work,
                                                    std::string_view name, ProcessArgs args,
                                                    const ProcessCalls& calls) {
  Result<processes::Report> report = std::unexpected(error::EngineError::invalid("unknown process tool"));
  if (name == "start_process") {
    // The process sees the files the model wrote, even when it then fails to start.
    auto flushed = co_await flush_for_command(engine, ctx, work);
    CO_TRY(std::move(flushed));
    // A background process is never escalated: it gets what the chat allows without asking.
    std::optional<permissions::SandboxPolicy> policy;
    auto permissions_r = co_await approvals::chat_permissions(engine, ctx);
    auto chat = CO_TRY(std::move(permissions_r));
    // In a chat without stored permissions the policy stays empty and the allowed hosts are not
    // looked up.
    if (chat) {
      auto hosts_r = co_await engine.permissions().allowed_hosts(ctx.thread_id);
      auto hosts = CO_TRY(std::move(hosts_r));
      policy = approvals::default_access(*chat, ctx.packages, std::move(hosts));
    }
    auto started =
        calls.start(engine, ctx.task_id, std::move(args.command), std::move(policy), args.yield_seconds);
    report = co_await std::move(started);
  } else if (name == "read_process") {
    auto read = calls.read(engine, ctx.task_id, std::move(args.id), args.wait_seconds);
    report = co_await std::move(read);
  } else {
    auto stop = calls.stop(engine, ctx.task_id, std::move(args.id));
    auto stopped = co_await std::move(stop);
    // A stop yields plain text and not a Report, so it answers here, and the flush and capture
    // below do not run for it.
    if (!stopped) co_return CommandAnswer{std::move(stopped.error().message), false};
    co_return CommandAnswer{std::move(*stopped), true};
  }
  // Shared by start and read: the service's message goes to the model, and no capture is made.
  if (!report) co_return CommandAnswer{std::move(report.error().message), false};
  // Serves a start as well as a read, since the report of a start may already say that the process
  // has ended. While it still runs, the tree is left as it is.
  if (report->ended) {
    // The model's edits since the start go out first, so the capture keeps
    // them beside what the process wrote.
    auto flushed = co_await flush_for_command(engine, ctx, work);
    CO_TRY(std::move(flushed));
    // Only success or failure matters here; the list of absorbed paths is not used.
    auto captured = co_await take_capture(engine, work);
    CO_TRY(std::move(captured));
  }
  // True for whatever report the service gave, so it does not tell whether the process itself
  // succeeded.
  co_return CommandAnswer{std::move(report->text), true};
}

}  // namespace tarn_engine::agent

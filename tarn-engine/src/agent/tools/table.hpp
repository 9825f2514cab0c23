// The built-in tools' table: one row per tool of the catalogue, in catalogue
// order, with its definition, when it is offered, how a call of it is read
// and checked, its work-log line, the lists it stays in and the other facts
// of the tool (which sub-agents are offered it, whether it reaches the web,
// whether its repeated results fold). The catalogue, `Call`, the run's and the
// sub-agents' tool lists, the research helpers, the web switch, the request's
// read folding and the execution frame all read these rows, never the tool's
// name; `run_builtin` in execute.cpp runs the calls. The rows are in catalogue.cpp,
// which checks at compile time that they and `Call::Args` agree.
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tarn-engine/src/agent/tools/call.hpp"

namespace tarn_engine::agent::tools {

// Which runs the catalogue offers a tool to.
enum class Offer : std::uint8_t {
  always,
  commands,  // runs with commands; a call without them is refused as disabled for the task
  symbols,   // runs whose context is sce; without it the name is unknown
};

// How a call of a built-in tool is read: its argument record read from the
// parsed arguments and checked (the message for the model otherwise), the
// enumerator of the record's index in `Call::Args`, and the call's line in the
// work log.
template <class A>
struct Reads {
  using Args = A;
  Call::Tool tool;
  std::expected<A, std::string> (*parse)(const nlohmann::json& arguments);
  std::string (*summary)(const A& args);
};

// A tool of the catalogue that `execute` hands to its own family before the
// built-in path (the process tools): it is no `Call`.
struct Family {};

// Which research helpers are offered a tool, and so may call it.
enum class Helpers : std::uint8_t {
  none,
  every,  // file and web researchers: a look at the task's files
  web,    // web researchers only: the web tools, run by the helper's own web path
};

template <class V>
struct ReadsOf;
template <class... A>
struct ReadsOf<std::variant<A...>> {
  using type = std::variant<Reads<A>..., Family>;
};

struct ToolRow {
  std::string_view name;
  Offer offer = Offer::always;
  bool plan_mode = false;      // a plan-mode message's list keeps it
  bool side_chat = false;      // a side chat's list keeps it
  bool changes_files = false;  // the project's checks run once before its first call in a run
  bool worker = false;         // a background worker's list takes it
  Helpers helpers = Helpers::none;
  bool web = false;  // it reaches the public web: no run or helper is offered it while the web is off
  // Its result depends only on its arguments and the task's state, so a later
  // identical result of a call with the same arguments is folded into a
  // pointer at the first one in the model's request.
  bool folds_repeats = false;
  // The definition the model sees, given the row's name.
  nlohmann::json (*definition)(std::string_view name) = nullptr;
  ReadsOf<Call::Args>::type reads = Family{};
};

std::span<const ToolRow> tool_rows();
// The row of that name, or null.
const ToolRow* tool_row(std::string_view name);
// The row that reads the tool's record.
const ToolRow& tool_row(Call::Tool tool);

}  // namespace tarn_engine::agent::tools

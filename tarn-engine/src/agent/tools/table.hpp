// The built-in tools' table: one row per tool of the catalogue, in catalogue
// order, with its definition, when it is offered, how a call of it is read
// and checked, its work-log line and the lists it stays in. The catalogue,
// `Call`, the run's tool lists and the execution frame all read these rows;
// `run_builtin` in execute.cpp runs the calls. The rows are in catalogue.cpp,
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

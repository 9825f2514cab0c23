// The "run_command" of a run with permissions: the network line chosen from
// the permissions and the run's registry access, the definition itself
// (golden), and its place in the run's tool list.
#include "tarn-engine/src/agent/tools/run_command_permissions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/tools/lists.hpp"

namespace run_command_permissions_test {
namespace {

namespace tools = tarn_engine::agent::tools;
using nlohmann::json;
using tarn_domain::api::RunPermissions;
using tarn_domain::api::SandboxLevel;

// Each row sets the sandbox level and the network flag on the permissions and passes registry
// access separately, as it belongs to the run and not to the permissions.
TEST(RunCommandWithPermissions, NetworkLine) {
  struct Case {
    SandboxLevel level;
    bool network, packages;
    std::string_view line;
  };
  // The rows show the precedence. Full access is open whatever the flags say. In workspace_write
  // the network flag opens it, and without the flag registry access decides. In read_only the
  // network flag has no effect: true with packages gives the registries line, true without them
  // gives closed.
  const std::vector<Case> cases = {
      {SandboxLevel::full_access, false, false, tools::NETWORK_OPEN},
      {SandboxLevel::full_access, true, true, tools::NETWORK_OPEN},
      {SandboxLevel::workspace_write, true, false, tools::NETWORK_OPEN},
      {SandboxLevel::workspace_write, false, true, tools::NETWORK_REGISTRIES},
      {SandboxLevel::workspace_write, false, false, tools::NETWORK_CLOSED},
      {SandboxLevel::read_only, true, true, tools::NETWORK_REGISTRIES},
      {SandboxLevel::read_only, true, false, tools::NETWORK_CLOSED},
      {SandboxLevel::read_only, false, false, tools::NETWORK_CLOSED},
  };
  for (const auto& c : cases) {
    RunPermissions p;
    p.sandbox = c.level;
    p.network = c.network;
    // On a failure the last two digits printed are the network and packages flags, after the
    // number of the level.
    EXPECT_EQ(tools::network_line(p, c.packages), c.line)
        << static_cast<int>(c.level) << c.network << c.packages;
  }
}

TEST(RunCommandWithPermissions, Golden) {
  // A raw string, so the backslashes before the inner quotes reach the JSON parser, which needs
  // them. The order of keys in this text does not matter: json keeps objects sorted, and dump()
  // writes "function" before "type".
  const json expected = json::parse(R"JSON({
    "type": "function",
    "function": {
      "name": "run_command",
      "description": "Run a shell command in the task's isolated sandbox (working directory is the workspace root); network: closed, except hosts the user allowed; a connection to another host is refused, and the app may ask the user to allow it. Each command starts a fresh container: only the workspace persists, so files in /tmp, packages installed outside the workspace and environment changes are gone afterwards; chain steps that depend on each other in one command. There is no git: the app records your changes. Returns the exit code and the end of the output.",
      "parameters": {
        "type": "object",
        "additionalProperties": false,
        "required": ["command"],
        "properties": {
          "command": {"type": "string"},
          "timeout_seconds": {"type": "integer", "minimum": 1, "maximum": 600},
          "sandbox_permissions": {
            "type": "string",
            "enum": ["use_default", "require_escalated"],
            "description": "require_escalated: the command runs with internet access (and write access in a read-only chat) once the user approves; use it for what needs the internet (git clone, curl, downloads), with a justification. Default use_default."
          },
          "justification": {
            "type": "string",
            "description": "With require_escalated: one sentence the user reads, saying why the command needs it."
          },
          "prefix_rule": {
            "type": "array",
            "items": {"type": "string"},
            "maxItems": 8,
            "description": "With require_escalated: the leading words of similar commands the user may allow for the chat, e.g. [\"git\", \"clone\"]."
          }
        }
      }
    }
  })JSON");
  const json made = tools::run_command_with_permissions(tools::NETWORK_CLOSED);
  EXPECT_EQ(made, expected);
  // Keys in ascending byte order, as sent.
  EXPECT_EQ(made.dump(), expected.dump());
  // The golden text covers the closed line; this loop checks that each of the three lands in the
  // same place.
  for (auto line : {tools::NETWORK_OPEN, tools::NETWORK_REGISTRIES, tools::NETWORK_CLOSED}) {
    const std::string d = tools::run_command_with_permissions(line)["function"]["description"];
    // Pins the text on both sides, so a line that brought its own full stop or lost its separator
    // would not match.
    const std::string between = "root); " + std::string(line) + ". Each command";
    EXPECT_NE(d.find(between), std::string::npos) << d;
    // The first and the last occurrence are the same one: the line is stated once.
    EXPECT_EQ(d.find(line), d.rfind(line));
  }
}

TEST(RunCommandWithPermissions, ReplacesThePlainOneInPlace) {
  // One set of inputs is changed step by step, so each list differs from the one before only by
  // the fields set in between.
  tools::ListInputs in;
  in.allow_exec = true;
  const json plain = tools::run_tool_list(in);
  in.permissions = true;
  in.network_line = tools::NETWORK_OPEN;
  const json with = tools::run_tool_list(in);
  // Equal sizes first: the loop indexes both const lists, and an index past the end would be
  // undefined.
  ASSERT_EQ(with.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Position 6 is run_command, the one entry allowed to differ; it is compared after the loop. A
    // tool added before it in the list moves this number and the ones below.
    if (i == 6) continue;
    EXPECT_EQ(with[i], plain[i]) << i;
  }
  EXPECT_EQ(plain[6]["function"]["name"], "run_command");
  EXPECT_EQ(with[6], tools::run_command_with_permissions(tools::NETWORK_OPEN));
  EXPECT_EQ(with[7]["function"]["name"], "start_process");
  EXPECT_EQ(with[8]["function"]["name"], "read_process");
  EXPECT_EQ(with[9]["function"]["name"], "stop_process");
  // The two shared arguments are the plain tool's.
  for (auto key : {"command", "timeout_seconds"})
    EXPECT_EQ(with[6]["function"]["parameters"]["properties"][key],
              plain[6]["function"]["parameters"]["properties"][key]);

  // Without allow_exec nothing is added.
  in.allow_exec = false;
  // Permissions and the network line are still set here, so allow_exec alone keeps the tool out.
  const json none = tools::run_tool_list(in);
  EXPECT_FALSE(tarn_engine::agent::offers_tool(none, "run_command"));
  in.permissions = false;
  // With execution off, the permissions flag changes nothing in the list.
  EXPECT_EQ(tools::run_tool_list(in), none);
}

}  // namespace
}  // namespace run_command_permissions_test

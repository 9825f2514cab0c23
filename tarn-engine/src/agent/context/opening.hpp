// The opening message of a fresh run: the request, the task context block,
// the delivery guidance and the mode notes, then the instructions, memory,
// thread history, attachments, connected apps, skills, and the long-build and
// retry notes. The renderers here are pure; `Turns::begin` gathers their
// inputs and stores the result.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/permissions.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::agent::opening {

inline constexpr std::size_t LISTED_FILES = 200;
inline constexpr std::size_t INLINE_ATTACHMENT_BYTES = 65'536;
inline constexpr std::size_t LISTED_FOLDER_FILES = 100;
inline constexpr std::string_view ATTACHMENTS_DIR = ".tarn-attachments";
inline constexpr std::string_view FOLDER_MEDIA_TYPE = "application/vnd.vireo.folder+tar";

// What the app will run when the agent finishes: a plan's label, or why no
// check was found.
struct VerificationPlan {
  std::optional<std::string> label;
  std::string reason;
};

struct ContextInputs {
  std::string request;
  VerificationPlan plan;
  std::optional<tarn_domain::api::RunPermissions> permissions;
  tarn_domain::api::Toolchain toolchain = tarn_domain::api::Toolchain::node;
  std::string image;
  bool packages = false;
  bool commands = true;
  // Present in the sce context mode: the selected code context.
  std::optional<std::string> selected_context;
  bool plan_mode = false;
  bool side_chat = false;
  bool browser_checks_available = false;
  bool browser_checks_required = false;
  bool contract_browser = false;
  bool projects_dir = false;
  nlohmann::json tools = nlohmann::json::array();
  // The task's files, in path order.
  std::vector<std::string> paths;
  // What the permissions guide and the Python setup note render (may be empty).
  std::string permissions_line;
  std::string python_note;
};

std::string files_listing(const std::vector<std::string>& paths);
std::string network_note(const ContextInputs& in);
std::string commands_note(const ContextInputs& in);
// `contract_says` is the delivery contract's own answer for a non-empty project.
bool needs_browser(const ContextInputs& in, bool contract_says);
// True when `tools` is an array holding a function of that name.
bool offers_tool(const nlohmann::json& tools, std::string_view name);
// The request, the task context block, the delivery guidance and the notes.
std::string task_context(const ContextInputs& in, std::string_view guidance);

// One attachment of the task in stored order, with its content's digest.
struct Attachment {
  std::string name;
  std::string media_type;
  std::uint32_t size = 0;
  std::string digest;
};
using ReadBlob = std::function<Result<std::string>(const std::string& digest)>;
// A folder attachment's files from its tar bytes; a failure lists none.
using FolderFiles = std::function<std::optional<std::vector<std::pair<std::string, std::string>>>(
    const std::string& archive)>;
Result<std::string> attachments_block(const std::vector<Attachment>& attachments, const ReadBlob& read,
                                      const FolderFiles& folder_files);

std::string_view long_build_note();
std::string retry_note(std::string_view change);
inline constexpr std::string_view STEER_PREFIX = "The user adds, while you work: ";

}  // namespace tarn_engine::agent::opening

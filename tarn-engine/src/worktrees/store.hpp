// The small JSON files of the worktree subsystem in the data directory: the
// registry of every worktree the engine made (worktrees.json), the person's
// worktree and branch settings (git-settings.json) and their choices of
// agent-written environment files (environment-choices.json), with their
// pretty-printed form, the atomic write they use, and the marker file that
// sits beside each checkout. Pure file work: callers run it on the pool.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_engine::worktrees {

struct Record {
  std::string id;
  std::string name;
  std::string path;
  std::string workspace_id;
  std::string source_workspace_id;
  std::string source_root;
  std::string repository;
  std::string starting_point;
  std::int64_t created_at_ms = 0;
  std::string state;
  std::optional<std::string> snapshot;
  std::optional<std::string> head;
  std::optional<std::string> branch;
  std::optional<std::string> environment;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Record, TARN_FIELD(id), TARN_FIELD(name), TARN_FIELD(path),
                                  TARN_FIELD(workspace_id), TARN_FIELD(source_workspace_id),
                                  TARN_FIELD(source_root), TARN_FIELD(repository), TARN_FIELD(starting_point),
                                  TARN_FIELD(created_at_ms), TARN_FIELD(state),
                                  TARN_FIELD(snapshot).optional().defaulted(),
                                  TARN_FIELD(head).optional().defaulted(),
                                  TARN_FIELD(branch).optional().defaulted(),
                                  TARN_FIELD(environment).optional().defaulted());

struct Registry {
  std::vector<Record> worktrees;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Registry, TARN_FIELD(worktrees).defaulted());

inline constexpr std::string_view DEFAULT_PREFIX = "vireo/";
inline std::string default_prefix() { return std::string(DEFAULT_PREFIX); }

struct StoredSettings {
  std::string branch_prefix = default_prefix();
  std::string worktree_root;
  bool auto_cleanup = true;
  std::uint32_t keep_count = 15;
  bool fetch_before_worktree = false;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(StoredSettings, TARN_FIELD(branch_prefix).defaulted(),
                                  TARN_FIELD(worktree_root).defaulted(), TARN_FIELD(auto_cleanup).defaulted(),
                                  TARN_FIELD(keep_count).defaulted(),
                                  TARN_FIELD(fetch_before_worktree).defaulted());

// What the person decided about an environment file that an agent run
// wrote, by the digest of its content: the content they were told about
// (when a setup script was refused) and the content they then chose again.
struct EnvironmentChoice {
  std::string root;
  std::string file;
  std::optional<std::string> flagged;
  std::optional<std::string> chosen;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(EnvironmentChoice, TARN_FIELD(root), TARN_FIELD(file),
                                  TARN_FIELD(flagged).optional().defaulted(),
                                  TARN_FIELD(chosen).optional().defaulted());

struct EnvironmentChoices {
  std::vector<EnvironmentChoice> choices;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(EnvironmentChoices, TARN_FIELD(choices).defaulted());

inline constexpr std::string_view REGISTRY_FILE = "worktrees.json";
inline constexpr std::string_view CHOICES_FILE = "environment-choices.json";
inline constexpr std::string_view SETTINGS_FILE = "git-settings.json";
inline constexpr std::string_view DEFAULT_ROOT = "worktrees";
inline constexpr std::string_view MARKER_FILE = ".vireo-worktree.json";

// Compact JSON text (as to_text writes it) laid out with two-space indents,
// one member per line, "[]" and "{}" for empty containers, no final newline.
std::string pretty(std::string_view compact);

// The file's content, or none when it cannot be read or is not one JSON value
// of that shape (a repeated key included).
std::optional<Registry> read_registry(const std::filesystem::path& file);
std::optional<StoredSettings> read_settings(const std::filesystem::path& file);
std::optional<EnvironmentChoices> read_choices(const std::filesystem::path& file);

// Writes through "{stem}.tmp-{pid}-{n}" beside the target, synced before the
// rename over it. A file at the target that is there but does not read as
// `T` is first kept as "{name}.unreadable-{ms}", so a save never silently
// destroys what a person or another version wrote.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes);
std::error_code save_registry_file(const std::filesystem::path& file, const Registry& registry);
std::error_code save_settings_file(const std::filesystem::path& file, const StoredSettings& settings);
std::error_code save_choices_file(const std::filesystem::path& file, const EnvironmentChoices& choices);

// "~/" followed by the rest becomes $HOME joined with the rest.
std::filesystem::path expand_home(std::string_view text);

// The marker beside a checkout: the worktree id and the source folder.
std::string json_marker(std::string_view worktree_id, const std::filesystem::path& source);

struct Marker {
  std::string vireo_worktree;
  std::string source;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Marker, TARN_FIELD(vireo_worktree), TARN_FIELD(source));
// The marker in an open folder, read through no link and without waiting;
// none unless it is a small regular file of that shape.
std::optional<Marker> read_marker(int folder);

// A creation is registered before its checkout is made, so that a crash or
// a cancel in between leaves a record to undo it by; no answer shows it.
inline constexpr std::string_view CREATING = "creating";
inline bool half_made(const Record& record) { return record.state == CREATING; }

}  // namespace tarn_engine::worktrees

// Connectors' server instructions kept across restarts: "plugin-notes.json"
// in the data directory, one object of connector key -> instructions. The
// instructions of a session opened in this process win over the file. Both
// read or write files: call them from the blocking pool.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::connectors {

inline constexpr std::string_view NOTES_FILE = "plugin-notes.json";

// The connector's instructions: the open session's for `url` when there is
// one, else the file's under `key`.
std::optional<std::string> plugin_notes(const std::filesystem::path& data_dir, std::string_view key,
                                        std::optional<std::string_view> url);
// Writes the session's instructions for `url` under `key` when they differ
// from the file's. One writer at a time, through a temporary file and a
// rename, so the file is never seen half written; failures are ignored.
void keep_plugin_notes(const std::filesystem::path& data_dir, std::string_view key, std::string_view url);

}  // namespace tarn_engine::connectors

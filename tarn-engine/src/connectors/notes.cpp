/*
 * Looks up and saves the instruction texts of connectors, with a JSON file as the fallback for
 * sessions that are not open. plugin_notes asks the open session first and reads the file after
 * that; keep_plugin_notes merges the session's text into the file's entries and replaces the file
 * by a rename. Writers share one mutex, while readers take no lock and rely on the rename.
 */
#include "tarn-engine/src/connectors/notes.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "tarn-engine/src/connectors/transport/session.hpp"

namespace tarn_engine::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Far above what 8000-character entries of every connector need.
constexpr std::uintmax_t FILE_LIMIT = 16u << 20;

using Entries = std::map<std::string, std::string, std::less<>>;

// The file's entries; none when it is missing, too large or not an object of strings.
std::optional<Entries> read_entries(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The size is checked before reading, so an oversized file is never loaded into memory.
  if (ec || size > FILE_LIMIT) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const json value = json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  Entries out;
  for (const auto& [k, v] : value.items()) {
    // One value that is not a string makes the whole file count as unreadable.
    if (!v.is_string()) return std::nullopt;
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

std::mutex& writer() {
  // Never deleted, so a pool thread still writing during process exit does not meet a destroyed
  // mutex.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::optional<std::string> plugin_notes(const fs::path& data_dir, std::string_view key,
                                        std::optional<std::string_view> url) {
  if (url)
    if (auto notes = transport::server_notes(*url)) return notes;
  auto entries = read_entries(data_dir / NOTES_FILE);
  if (!entries) return std::nullopt;
  const auto it = entries->find(key);
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

void keep_plugin_notes(const fs::path& data_dir, std::string_view key, std::string_view url) {
  auto notes = transport::server_notes(url);
  if (!notes) return;
  std::lock_guard lock(writer());
  const fs::path file = data_dir / NOTES_FILE;
  // Read under the lock: two threads adding different keys would otherwise start from the same
  // entries, and the later rename would drop the earlier key.
  Entries entries = read_entries(file).value_or(Entries{});
  if (auto it = entries.find(key); it != entries.end() && it->second == *notes) return;
  entries[std::string(key)] = std::move(*notes);
  // Keys ascending, compact: the JSON object keeps its keys sorted.
  std::string text;
  try {
    text = json(entries).dump();
  } catch (const json::exception&) {
    return;  // a key that is not UTF-8
  }
  // In the same directory, so the rename stays within one file system; the process id keeps two
  // processes from writing the same temporary file.
  const fs::path temp = data_dir / (std::string(NOTES_FILE) + ".tmp-" + std::to_string(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered bytes reach the file here, so that a full disk shows in the check below, before the
    // rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      return;
    }
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) fs::remove(temp, ec);
}

}  // namespace tarn_engine::connectors

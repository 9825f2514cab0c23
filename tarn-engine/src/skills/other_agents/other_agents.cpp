
/*
 * Finds the instructions, skills and MCP servers that two other coding agents keep in the home
 * folder, and copies the chosen ones into the engine. A scan first gathers what the engine already
 * has into a ScanContext, then scan_home reads the disk and pairs each ImportItem, which is shown
 * to the user, with a Found, which holds what an import needs. import_scan returns just the items.
 * import_apply scans again and looks up the requested ids, so an id must come out the same in both
 * scans; no scan result is kept between calls.
 */
#include "tarn-engine/src/skills/other_agents/other_agents.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "domain/api/mcp_hosts.hpp"
#include "domain/json/utf8.hpp"
#include "tarn-engine/src/connectors/catalog.hpp"
#include "tarn-engine/src/connectors/connectors.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/skills/other_agents/servers.hpp"
#include "tarn-engine/src/skills/personal/personal.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/skills/user_folders.hpp"
#include "tarn-engine/src/skills/user_skills.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::other_agents {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using api::ImportItem;
using api::ImportKind;
using api::ImportSource;
using error::EngineError;

namespace {

// These keys begin every item id, so the ids of the two sources cannot collide.
std::string_view source_key(ImportSource s) {
  return s == ImportSource::claude_code ? "claude_code" : "codex";
}
std::string_view source_label(ImportSource s) {
  return s == ImportSource::claude_code ? "Claude Code" : "Codex";
}

// File names on disk need not be UTF-8, while the texts of an item must be, so broken bytes are
// replaced here. The paths used for reading and copying stay as they were.
std::string text_of(const fs::path& p) { return tarn_domain::json::lossy_utf8(p.string()); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Adds at most one item, and none when the file cannot be read or holds only white space.
void instructions_item(const ScanContext& ctx, ImportSource source, const fs::path& path, Scanned& out) {
  auto text = read_text(path, TEXT_LIMIT);
  if (!text) return;
  const std::string trimmed(util::trim_unicode(*text));
  if (trimmed.empty()) return;
  // The whole trimmed text has to occur unchanged in the global instructions to count as already
  // there. Once either side is edited, the item is offered again.
  const bool already = ctx.global_instructions.find(trimmed) != std::string::npos;
  ImportItem item;
  item.id = fmt::format("{}:instructions", source_key(source));
  item.source = source;
  item.kind = ImportKind::instructions;
  item.name = text_of(path.filename());
  // Trimming removed any final newline, so the last line is not counted by its newline: "a\nb" has
  // one newline and two lines.
  item.detail = fmt::format("{} lines", std::count(trimmed.begin(), trimmed.end(), '\n') + 1);
  item.preview = shorten(trimmed);
  item.path = tilde(ctx.home, path);
  item.importable = !already;
  item.note =
      already ? "Already in your global instructions." : "Added to the end of your global instructions.";
  out.emplace_back(std::move(item), Found{Found::Instructions{trimmed}});
}

void skill_items(const ScanContext& ctx, ImportSource source, const fs::path& folder, Scanned& out) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is left out and only real
    // folders are collected.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec)
      entries.push_back(it->path());
  }
  // The directory iterator gives no fixed order. Sorting before the cut below makes the same
  // folders survive in each scan of an unchanged directory, as import_apply needs to find an id
  // again.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  if (entries.size() > SKILL_FOLDERS) entries.resize(SKILL_FOLDERS);
  for (const auto& entry : entries) {
    const std::string folder_name = text_of(entry.filename());
    // Hidden folders are dropped after the cut, so they still take up places within SKILL_FOLDERS.
    if (entry.filename().native().starts_with('.')) continue;
    auto text = read_text(entry / "SKILL.md", TEXT_LIMIT);
    if (!text) continue;
    auto parsed = user_skills::parse(*text);
    // The folder name stands in when the file did not parse or gives no name.
    const std::string name = parsed && !parsed->name.empty() ? parsed->name : folder_name;
    std::string note;
    bool importable = false;
    // The first reason that applies becomes the note. The parse failure has to come first, because
    // a later branch reads parsed->description.
    if (!parsed) {
      note = fmt::format("Not readable: {}.", parsed.error());
    } else if (!user_skills::valid_name(name)) {
      note = "Its name is not lowercase words with hyphens.";
    } else if (util::trim_unicode(parsed->description).empty()) {
      note = "Its SKILL.md has no description.";
    } else if (std::find(ctx.user_skills.begin(), ctx.user_skills.end(), name) != ctx.user_skills.end()) {
      note = fmt::format("Vireo already has a skill named {}.", name);
    } else {
      importable = true;
      note = "Copied into your skills, with the files in its folder.";
    }
    ImportItem item;
    // The id is built from the folder name, which is unique within the directory; two folders may
    // declare the same skill name.
    item.id = fmt::format("{}:skill:{}", source_key(source), folder_name);
    item.source = source;
    item.kind = ImportKind::skill;
    item.name = name;
    item.detail = parsed ? memory::tidy(parsed->description) : std::string();
    item.preview = shorten(*text);
    item.path = tilde(ctx.home, entry);
    item.importable = importable;
    item.note = std::move(note);
    out.emplace_back(std::move(item), importable ? Found{Found::Skill{entry}} : Found{});
  }
}

// Sorts each server into one of two kinds: one with a url can become a plugin, one with a command
// a local MCP server. A server with both is treated as the first kind. One that cannot be imported
// is still listed, with the reason in its note and an empty Found.
void server_items(const ScanContext& ctx, ImportSource source, const fs::path& file,
                  std::vector<Server> servers, Scanned& out) {
  for (auto& server : servers) {
    ImportItem item;
    item.id = fmt::format("{}:mcp:{}", source_key(source), server.name);
    item.source = source;
    item.kind = ImportKind::mcp_server;
    item.name = server.name;
    Found found;
    item.path = tilde(ctx.home, file);
    if (server.url) {
      // The query and fragment are not shown, since they can carry a token: "host/mcp?key=1"
      // appears as "host/mcp". With neither present, find_first_of gives npos and the whole
      // address is kept.
      item.detail = server.url->substr(0, server.url->find_first_of("?#"));
      const std::string key = connectors::server_key(server.name);
      const auto existing = std::find_if(ctx.connectors.begin(), ctx.connectors.end(),
                                         [&](const auto& c) { return c.first == key; });
      auto check = connectors::catalog::validate_custom(server.name, *server.url);
      // The order matters: check->url may be read only after the failed check has been handled. A
      // plugin with the same key and address is already there; the same key with another address
      // means the name is taken.
      if (server.transport == "sse") {
        item.note = "Uses the older SSE transport; Vireo connects over Streamable HTTP.";
      } else if (!check) {
        item.note = fmt::format("Not added: {}.", check.error());
      } else if (existing != ctx.connectors.end() && existing->second == check->url) {
        item.note = "Already in your plugins.";
      } else if (existing != ctx.connectors.end()) {
        item.note = fmt::format("A plugin named {} already exists.", key);
      } else {
        item.importable = true;
        item.note = server.has_secrets
                        ? "Added to Plugins. Its headers and tokens are not copied: sign in there."
                        : "Added to Plugins; connect it there.";
        found = Found{Found::Plugin{check->name, check->url}};
      }
    } else if (!server.command) {
      item.note = "Has no address or command.";
    } else {
      item.detail = fmt::format("Command: {}", server.program.value_or(""));
      // The cut at 32 bytes can fall just after a hyphen, so trailing hyphens are removed
      // afterwards: 31 letters, a hyphen and more text end as the 31 letters. The shortened name
      // is the one compared with existing hosts and the one saved.
      std::string candidate = connectors::server_key(server.name).substr(0, 32);
      while (!candidate.empty() && candidate.back() == '-') candidate.pop_back();
      if (candidate.empty()) {
        item.note = "Its command or name could not be read.";
      } else if (std::find(ctx.host_names.begin(), ctx.host_names.end(), candidate) != ctx.host_names.end()) {
        item.note = fmt::format("An MCP server named {} already exists.", candidate);
      } else {
        item.importable = true;
        item.note = server.has_secrets || !server.env_names.empty()
                        ? "Added to MCP servers to run on this computer. Its tokens are not copied: re-enter "
                          "them there."
                        : "Added to MCP servers to run on this computer.";
        // Only the names of the environment variables are passed on, not their values, which is
        // why the note above asks for tokens to be entered again.
        found = Found{Found::LocalServer{candidate, *server.command, server.args, server.env_names}};
      }
    }
    // A server turned off in its own agent can still be imported; this only tells the user.
    if (server.disabled) item.detail += " (turned off there)";
    out.emplace_back(std::move(item), std::move(found));
  }
}

}  // namespace

// Returns the whole file or nothing, with no reason given. lstat looks at the path itself, so a
// symbolic link is refused like a folder or a device.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Checked before opening, so that an oversized file is not loaded into memory.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on the output stream, not on this one, so it passes and gives
  // an empty string.
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  // The file may have grown since it was measured.
  if (out.size() > limit || !tarn_domain::json::valid_utf8(out)) return std::nullopt;
  return out;
}

// Works on the text of the paths and does not touch the disk. With home /home/u, the path
// /home/u/.codex/skills becomes ~/.codex/skills. A path outside starts with ".." when made
// relative and is shown in full, and so is the home folder itself.
std::string tilde(const fs::path& home, const fs::path& path) {
  const fs::path rel = path.lexically_relative(home);
  if (!rel.empty() && *rel.begin() != ".." && rel != ".") return "~/" + text_of(rel);
  return text_of(path);
}

std::string shorten(std::string_view text) {
  if (text.size() <= PREVIEW_BYTES) return std::string(text);
  // The cut moves back while it points at a UTF-8 continuation byte, so no character is split: a
  // two-byte letter lying across the limit is left out whole. The index is in range because the
  // text is longer than the limit here.
  std::size_t cut = PREVIEW_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The newline and the three-byte ellipsis come on top of PREVIEW_BYTES, so the result can be up
  // to four bytes longer than that.
  return fmt::format("{}\n\u2026", text.substr(0, cut));
}

// Reads files and blocks, so it is run through run_blocking and works only from the context it is
// given. A source is listed as soon as its folder is found, even if it yields no items.
ScanResult scan_home(const ScanContext& ctx) {
  ScanResult out;
  const fs::path claude = ctx.home / ".claude";
  std::error_code ec;
  // The JSON file lies beside the folder, not in it, so either one alone is enough to list this
  // source.
  if (is_dir(claude) || fs::is_regular_file(ctx.home / ".claude.json", ec)) {
    out.sources.push_back(ImportSource::claude_code);
    instructions_item(ctx, ImportSource::claude_code, claude / "CLAUDE.md", out.items);
    skill_items(ctx, ImportSource::claude_code, claude / "skills", out.items);
    const fs::path file = ctx.home / ".claude.json";
    if (auto text = read_text(file, CLAUDE_JSON_LIMIT))
      server_items(ctx, ImportSource::claude_code, file, claude_servers(*text), out.items);
  }
  const fs::path codex = ctx.home / ".codex";
  if (is_dir(codex)) {
    out.sources.push_back(ImportSource::codex);
    const fs::path override_file = codex / "AGENTS.override.md";
    std::error_code fec;
    // The override file replaces AGENTS.md and is not merged with it. If it exists but is empty or
    // unreadable, there is no instructions item; AGENTS.md is not tried.
    instructions_item(ctx, ImportSource::codex,
                      fs::is_regular_file(override_file, fec) ? override_file : codex / "AGENTS.md",
                      out.items);
    skill_items(ctx, ImportSource::codex, codex / "skills", out.items);
    const fs::path file = codex / "config.toml";
    if (auto text = read_text(file, TEXT_LIMIT))
      server_items(ctx, ImportSource::codex, file, codex_servers(*text), out.items);
  }
  return out;
}

// A home set in the engine goes before the HOME variable. A relative HOME is refused, as it would
// depend on the working directory.
Result<fs::path> OtherAgents::import_home() const {
  if (auto home = engine_.skills().import_home()) return *home;
  const char* env = std::getenv("HOME");
  if (env && fs::path(env).is_absolute()) return fs::path(env);
  return std::unexpected(EngineError::invalid("the home folder is not known"));
}

// Everything asked of the engine is collected before the disk is read, and the context is then
// moved into the blocking job. If the skills, hosts or connector rows cannot be listed, the scan
// ends with that error, since without them existing entries could not be recognised.
asio::awaitable<Result<ScanResult>> OtherAgents::import_scan_found() {
  ScanContext ctx;
  ctx.home = CO_TRY(import_home());
  ctx.global_instructions = co_await engine_.skills().personal().global_instructions();
  auto skills_r = co_await engine_.skills().folders().skill_user_list();
  for (auto& skill : CO_TRY(std::move(skills_r)).skills) ctx.user_skills.push_back(std::move(skill.name));
  auto hosts_r = co_await engine_.mcp_hosts().mcp_hosts_list();
  for (auto& host : CO_TRY(std::move(hosts_r)).servers) ctx.host_names.push_back(std::move(host.name));
  auto rows_r = co_await engine_.connectors().connector_rows();
  // A row without an address is kept with an empty one, so that its key still counts as taken.
  for (auto& row : CO_TRY(std::move(rows_r))) ctx.connectors.emplace_back(row.key, row.url.value_or(""));
  co_return co_await runtime::run_blocking([](ScanContext& c) { return scan_home(c); }, std::move(ctx));
}

asio::awaitable<Result<api::ImportScanResponse>> OtherAgents::import_scan() {
  auto found_r = co_await import_scan_found();
  auto found = CO_TRY(std::move(found_r));
  api::ImportScanResponse out;
  // The Found half is dropped here; the caller sends back ids only.
  for (auto& [item, _] : found.items) out.items.push_back(std::move(item));
  out.sources = std::move(found.sources);
  co_return out;
}

// Carries out one import according to the type held in found, and returns the sentence shown to
// the user. Both arguments are taken by value, so they live in the coroutine frame across its
// suspensions.
asio::awaitable<Result<std::string>> OtherAgents::apply_one(ImportItem item, Found found) {
  if (auto* instructions = std::get_if<Found::Instructions>(&found.what)) {
    const std::string marker =
        fmt::format("<!-- Imported from {} ({}) -->", source_label(item.source), item.path);
    // Builds the new instructions from the text current at the time of the rewrite, not from the
    // one seen by the scan. The lambda owns its texts, as it is handed over to run elsewhere.
    // Current "A" and imported "B" give "A", a blank line, the marker and "B"; an empty current
    // text starts straight with the marker.
    auto make = [marker, text = std::move(instructions->text)](std::string current) {
      if (current.empty()) return fmt::format("{}\n{}\n", marker, text);
      return fmt::format("{}\n\n{}\n{}\n", current, marker, text);
    };
    auto saved = co_await engine_.skills().personal().rewrite_instructions(std::move(make));
    CO_TRY(std::move(saved));
    co_return std::string("Added to your global instructions.");
  }
  if (auto* skill = std::get_if<Found::Skill>(&found.what)) {
    auto install = [](fs::path& source, fs::path& root) { return user_skills::install(source, root); };
    fs::path source = skill->folder, root = engine_.skills().folders().skills_root();
    // Copying a folder blocks, so it runs off the coroutine. A failed copy returns before
    // clear_disabled is reached.
    auto installed = co_await runtime::run_blocking(install, std::move(source), std::move(root));
    if (!installed) co_return std::unexpected(EngineError::invalid(std::move(installed).error()));
    std::string name = item.name;
    auto cleared = co_await engine_.skills().folders().clear_disabled(std::move(name));
    CO_TRY(std::move(cleared));
    co_return fmt::format("Added to your skills as {}.", item.name);
  }
  if (auto* local = std::get_if<Found::LocalServer>(&found.what)) {
    api::McpHostSaveRequest request{.name = local->name,
                                    .transport = api::McpHostTransport::stdio,
                                    .command = local->command,
                                    .args = local->args,
                                    .env_passthrough = local->env_names};
    auto saving = engine_.mcp_hosts().mcp_hosts_save(std::move(request));
    auto saved = co_await std::move(saving);
    CO_TRY(std::move(saved));
    co_return fmt::format("Added to MCP servers as {}.", local->name);
  }
  if (auto* plugin = std::get_if<Found::Plugin>(&found.what)) {
    auto adding = engine_.connectors().connectors_add_custom({plugin->name, plugin->address});
    auto added = co_await std::move(adding);
    CO_TRY(std::move(added));
    co_return std::string("Added to Plugins.");
  }
  // Reached with an empty Found, as items that cannot be imported carry. import_apply already
  // stops those earlier.
  co_return std::unexpected(EngineError::invalid("this item cannot be imported"));
}

asio::awaitable<Result<std::vector<api::ImportResult>>> OtherAgents::import_apply(
    api::ImportApplyRequest request) {
  if (request.ids.empty() || request.ids.size() > 200)
    co_return std::unexpected(EngineError::invalid("choose what to import"));
  // The disk is scanned afresh, so what is imported is its present state, and what to copy comes
  // from this scan, not from the request.
  auto scan_r = co_await import_scan_found();
  auto scan = CO_TRY(std::move(scan_r));
  std::vector<api::ImportResult> results;
  // Each id gets one result, in the order of the request, and a failed item does not stop the ones
  // after it. Only a failed scan or a bad number of ids fails the whole call.
  for (auto& id : request.ids) {
    const auto it =
        std::find_if(scan.items.begin(), scan.items.end(), [&](const auto& e) { return e.first.id == id; });
    if (it == scan.items.end()) {
      results.push_back({std::move(id), false, "No longer found."});
      continue;
    }
    if (!it->first.importable) {
      results.push_back({std::move(id), false, it->first.note.value_or("")});
      continue;
    }
    // Copied, not moved, so the scan entry stays whole if the same id comes again in the request.
    ImportItem item = it->first;
    Found found = it->second;
    auto done = co_await apply_one(std::move(item), std::move(found));
    if (done)
      results.push_back({std::move(id), true, std::move(*done)});
    else
      results.push_back({std::move(id), false, std::move(done.error().message)});
  }
  co_return results;
}

}  // namespace tarn_engine::other_agents

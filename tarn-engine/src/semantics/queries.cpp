// Definitions and references: asked of the file's language server through its
// view, mapped back to project paths and the innermost index symbol, with
// answers from the syntax index when no server can answer. Reference answers
// from a server replace the cached edges of their symbol.

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "domain/api/semantics.hpp"
#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/semantics/lookups.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/registry.hpp"

namespace tarn_engine::semantics {

namespace asio = boost::asio;
using error::EngineError;
using index::cst::Lang;
using nlohmann::json;
using storage::Connection;
using tarn_domain::api::DefinitionResponse;
using tarn_domain::api::EvidenceClass;
using tarn_domain::api::GraphEdge;
using tarn_domain::api::ReferencesResponse;
using tarn_domain::api::SemanticLocation;
using tarn_domain::api::TextRange;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The query in fallback_definition carries the same limit in its text; the smaller of the two
// decides, so they have to be changed together.
constexpr std::size_t FALLBACK_DEFINITIONS = 20;
// Bounds the work as well as the answer, since each match kept costs one more index query.
constexpr std::size_t LEXICAL_EDGES = 200;
// What is kept of one server answer: at most this many locations (references
// and calls each) and about this many bytes of their texts, so that a server
// listing hundreds of thousands keeps the answer well inside a frame.
constexpr std::size_t SERVER_LOCATIONS = 1000;
constexpr std::size_t SERVER_TEXT_BYTES = 1024 * 1024;

std::size_t text_bytes(const std::optional<std::string>& a,
                       const std::optional<std::string>& b = std::nullopt) {
  return (a ? a->size() : 0) + (b ? b->size() : 0);
}

// Code points of valid UTF-8 text (what text_of gives).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // The loop has no increment of its own: next_code_point moves the position on. Anything it
  // cannot decode becomes the replacement character.
  for (std::size_t i = 0; i < s.size();)
    out.push_back(tarn_domain::json::next_code_point(s, i).value_or(U'\uFFFD'));
  return out;
}

// Width in UTF-16 units, the measure the language server protocol uses for columns by default.
// Characters above U+FFFF take a surrogate pair and count as 2.
std::uint32_t units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

bool numeric(UChar32 c) {
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Letters and digits of every script count, so a boundary is not seen in the middle of a word with
// accents.
bool word_char(char32_t c) {
  return c == U'_' || u_isUAlphabetic(static_cast<UChar32>(c)) || numeric(static_cast<UChar32>(c));
}

// The views point into the given text, which must outlive them. Text ending in a newline yields a
// last empty line: "a\nb\n" gives "a", "b" and "". A carriage return stays at the end of its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Lenient towards the server: a missing or malformed start or end keeps its default, and a missing
// line or character reads as 0, so a bad range does not lose the location.
TextRange range_of(const json& r) {
  TextRange out;
  auto pos = [](const json& p, tarn_domain::api::TextPos& to) {
    if (!p.is_object()) return;
    to.row = p.value("line", 0u);
    to.col_utf16 = p.value("character", 0u);
  };
  if (r.is_object()) {
    if (r.contains("start")) pos(r["start"], out.start);
    if (r.contains("end")) pos(r["end"], out.end);
  }
  return out;
}

// (uri, range) of every location of a definition answer: none, one, a list
// of locations, or a list of links (their target selection ranges).
std::vector<std::pair<std::string, json>> locations_of(const json& result) {
  std::vector<std::pair<std::string, json>> out;
  auto take = [&](const json& l) {
    if (!l.is_object()) return;
    // Links are tested first and use the target's selection range, which covers the name, not the
    // whole body. Entries without a string URI are dropped here and so do not enter the counts in
    // the caller's note.
    if (l.contains("targetUri") && l["targetUri"].is_string())
      out.emplace_back(l["targetUri"].get<std::string>(), l.value("targetSelectionRange", json::object()));
    else if (l.contains("uri") && l["uri"].is_string())
      out.emplace_back(l["uri"].get<std::string>(), l.value("range", json::object()));
  };
  if (result.is_array())
    for (const auto& l : result) take(l);
  else
    take(result);
  return out;
}

// Rows and columns are passed on as they are, so callers must supply zero-based rows and UTF-16
// columns.
json position_params(const std::string& path, std::uint32_t row, std::uint32_t col) {
  return {{"textDocument", {{"uri", session::uri_of(path)}}},
          {"position", {{"line", row}, {"character", col}}}};
}

// Reads through the index's buffers. No content gives an empty optional, which callers treat
// differently from an error. The bytes are returned raw; callers pass them through text_of before
// counting columns.
asio::awaitable<Result<std::optional<std::string>>> read_text(Engine& engine, const std::string& workspace_id,
                                                              const std::string& path) {
  auto ws_r = co_await engine.workspaces().workspace(workspace_id);
  auto ws = CO_TRY(std::move(ws_r));
  auto content_r = co_await index::current_content(engine.index().buffers(), ws, workspace_id, path);
  auto content = CO_TRY(std::move(content_r));
  if (!content) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(content->bytes.begin(), content->bytes.end()));
}

// Maps a server's location into the project. A URI outside it is kept as external and costs no
// query. Inside, the symbol is looked up at the start of the range; if none encloses that point,
// the location has only its path.
asio::awaitable<Result<SemanticLocation>> locate(Engine& engine, const std::string& workspace_id,
                                                 const std::string& uri, const json& range,
                                                 EvidenceClass cls) {
  SemanticLocation loc;
  loc.range = range_of(range);
  loc.class_ = cls;
  auto rel = session::rel_of(uri);
  if (!rel) {
    loc.external = uri;
    co_return loc;
  }
  loc.path = *rel;
  auto inner_r =
      co_await innermost_symbol(engine, workspace_id, *rel, loc.range.start.row, loc.range.start.col_utf16);
  auto inner = CO_TRY(std::move(inner_r));
  if (inner) {
    loc.symbol_id = inner->first;
    loc.qualified_name = inner->second;
  }
  co_return loc;
}

std::string note_of(const std::string& reason) { return fmt::format("no semantic answer: {}", reason); }

// Answers without a server: takes the identifier under the cursor and lists the symbols of that
// name anywhere in the workspace. The reason the server could not answer goes into the note.
asio::awaitable<Result<DefinitionResponse>> fallback_definition(Engine& engine, std::string workspace_id,
                                                                std::string path, std::uint32_t row,
                                                                std::uint32_t col, std::int64_t generation,
                                                                std::string reason) {
  DefinitionResponse out{.index_generation = std::to_string(generation),
                         .source = "fallback: syntax index (same name)",
                         .note = note_of(reason)};
  auto bytes_r = co_await read_text(engine, workspace_id, path);
  auto bytes = CO_TRY(std::move(bytes_r));
  std::optional<std::string> ident;
  // A missing file or a cursor that is not on an identifier is no error here; the answer is then
  // empty and unresolved.
  if (bytes) ident = identifier_at(text_of(*bytes), row, col);
  if (ident) {
    auto select = [](Connection& c, const std::string& ws,
                     const std::string& name) -> Result<std::vector<SemanticLocation>> {
      auto st =
          TRY(c.query("SELECT symbol_id, qualified_name, path, full_start_row, full_start_col, full_end_row, "
                      "full_end_col\n"
                      "                 FROM symbols WHERE workspace_id = ? AND name = ? AND kind != "
                      "'import' ORDER BY path, "
                      "full_start LIMIT 20",
                      ws, name));
      std::vector<SemanticLocation> locs;
      while (TRY(st.step())) {
        const auto r = st.row();
        SemanticLocation l;
        l.symbol_id = r.text(0);
        l.qualified_name = r.text(1);
        l.path = r.text(2);
        l.range = {{static_cast<std::uint32_t>(r.i64(3)), static_cast<std::uint32_t>(r.i64(4))},
                   {static_cast<std::uint32_t>(r.i64(5)), static_cast<std::uint32_t>(r.i64(6))}};
        // Sharing a name does not prove that this is the definition meant, so even a single hit
        // stays heuristic.
        l.class_ = EvidenceClass::HEURISTIC;
        locs.push_back(std::move(l));
      }
      return locs;
    };
    auto rows_r = co_await engine.storage().read(select, workspace_id, *ident);
    out.locations = CO_TRY(std::move(rows_r));
    if (out.locations.size() > FALLBACK_DEFINITIONS) out.locations.resize(FALLBACK_DEFINITIONS);
  }
  out.class_ = out.locations.empty() ? EvidenceClass::UNRESOLVED : EvidenceClass::HEURISTIC;
  co_return out;
}

// Languages whose files are searched together for one name. The TypeScript and JavaScript kinds
// form one family because they can import each other. An unknown language gives an empty list, and
// with it no files to search.
std::vector<std::string_view> family(std::optional<Lang> lang) {
  if (!lang) return {};
  switch (lang->value) {
    case Lang::Rust:
      return {"rust"};
    case Lang::Python:
      return {"python"};
    default:
      return {"typescript", "tsx", "javascript"};
  }
}

// Answers without a server by scanning the text of every indexed file of the same language family
// for the symbol's name as a whole word. Different things that share the name are all reported, so
// the result is only heuristic.
asio::awaitable<Result<ReferencesResponse>> fallback_references(Engine& engine, std::string workspace_id,
                                                                std::string symbol_id, std::string path,
                                                                std::string name, std::int64_t generation,
                                                                std::string reason) {
  ReferencesResponse out{
      .index_generation = std::to_string(generation), .source = "fallback: lexical", .note = note_of(reason)};
  const auto langs = family(Lang::from_path(path));
  std::vector<std::string> files;
  if (!langs.empty()) {
    auto select = [](Connection& c, const std::string& ws) {
      return c.query_column<std::string>("SELECT path FROM index_files WHERE workspace_id = ? ORDER BY path",
                                         ws);
    };
    auto all_r = co_await engine.storage().read(select, workspace_id);
    // The files stay in path order, so when the edge limit is reached the matches in the earliest
    // paths are the ones kept.
    for (auto& f : CO_TRY(std::move(all_r))) {
      auto l = Lang::from_path(f);
      if (l && std::find(langs.begin(), langs.end(), l->name()) != langs.end()) files.push_back(std::move(f));
    }
  }
  // The row is needed for the position of the name, so that the declaration can be left out below.
  // A symbol that is gone from the index ends the request with an error.
  auto row_r = co_await symbol_row(engine, workspace_id, symbol_id);
  auto row = CO_TRY(std::move(row_r));
  if (name.empty()) co_return std::unexpected(EngineError::invalid("bad name"));
  for (const auto& file : files) {
    if (out.edges.size() >= LEXICAL_EDGES) break;
    auto bytes_r = co_await read_text(engine, workspace_id, file);
    auto bytes = CO_TRY(std::move(bytes_r));
    if (!bytes) continue;
    const std::string text = text_of(*bytes);
    const auto lines = split_lines(text);
    // The width of the name in UTF-16 units, to find the end of each match: "foo" at column 4
    // gives the range 4 to 7.
    const std::uint32_t name_units = [&] {
      std::uint32_t n = 0;
      for (char32_t c : code_points(name)) n += units(c);
      return n;
    }();
    for (std::size_t ln = 0; ln < lines.size() && out.edges.size() < LEXICAL_EDGES; ++ln) {
      for (std::uint32_t col : word_matches(lines[ln], name)) {
        // The limit is checked per file, per line and per match, so that one line with many
        // matches cannot overshoot it.
        if (out.edges.size() >= LEXICAL_EDGES) break;
        // Skips the declaration itself. If the index has no position for the name, the empty
        // optionals equal no number and nothing is skipped.
        if (file == row.path && row.name_start_row == static_cast<std::int64_t>(ln) &&
            row.name_start_col == static_cast<std::int64_t>(col))
          continue;
        auto inner_r =
            co_await innermost_symbol(engine, workspace_id, file, static_cast<std::int64_t>(ln), col);
        auto inner = CO_TRY(std::move(inner_r));
        GraphEdge e;
        // A match outside every symbol, such as one at the top level of a file, is attributed to
        // the file, in the same id form the graph walk uses.
        e.from = inner ? inner->first : fmt::format("file:{}", file);
        e.to = symbol_id;
        e.kind = "references";
        e.class_ = EvidenceClass::HEURISTIC;
        e.evidence = tarn_domain::api::Evidence{
            file,
            {{static_cast<std::uint32_t>(ln), col}, {static_cast<std::uint32_t>(ln), col + name_units}}};
        e.source = "fallback: same identifier";
        out.edges.push_back(std::move(e));
      }
    }
  }
  out.class_ = out.edges.empty() ? EvidenceClass::UNRESOLVED : EvidenceClass::HEURISTIC;
  co_return out;
}

// Replaces everything cached for one target in a single transaction, so the deletion and the new
// rows are committed together. An empty list is meaningful too: it clears the old edges of a
// symbol that has no references left.
asio::awaitable<Result<void>> cache_edges(Engine& engine, std::string workspace_id, std::int64_t generation,
                                          std::string digest, std::string target,
                                          std::vector<GraphEdge> edges) {
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, const std::string& ws, std::int64_t gen, const std::string& digest,
                  const std::string& target, const std::vector<GraphEdge>& edges) -> Result<void> {
    // Not limited to a generation or a view digest: edges left by earlier answers go as well, and
    // a target holds the edges of one answer at a time.
    TRY(c.execute("DELETE FROM semantic_edges WHERE workspace_id = ? AND target_symbol = ?", ws, target));
    const std::int64_t now = util::now_ms();
    for (const auto& e : edges) {
      // An edge without evidence stores nulls in all five columns; the graph walk recognises this
      // by the missing path.
      std::optional<std::string> path;
      std::optional<std::int64_t> sr, sc, er, ec;
      if (e.evidence) {
        path = e.evidence->path;
        sr = e.evidence->range.start.row, sc = e.evidence->range.start.col_utf16;
        er = e.evidence->range.end.row, ec = e.evidence->range.end.col_utf16;
      }
      // The class is fixed in the statement, and the graph walk reads the rows back as resolved.
      // Only edges from a server may be passed in, not those of the lexical fallback.
      TRY(c.execute(
          "INSERT INTO semantic_edges (workspace_id, index_generation, view_digest, source_symbol, "
          "target_symbol, "
          "kind, class, evidence_path,\n"
          "                    evidence_start_row, evidence_start_col, evidence_end_row, evidence_end_col, "
          "evidence_source, created_at_ms)\n"
          "                 VALUES (?, ?, ?, ?, ?, ?, 'RESOLVED', ?, ?, ?, ?, ?, ?, ?)",
          ws, gen, digest, e.from, target, e.kind, path, sr, sc, er, ec, e.source, now));
    }
    return ok();
  };
  auto done = co_await tx.run(write, std::move(workspace_id), generation, std::move(digest),
                              std::move(target), std::move(edges));
  CO_TRY(std::move(done));
  // Without this step the changes do not take effect; a failed commit is passed on to the caller.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

}  // namespace

asio::awaitable<AskOutcome> ask(const Limits& limits, std::shared_ptr<View> view, std::string path,
                                std::string text, std::string method, json params) {
  // The reference is good across the suspensions below because the coroutine holds the view's
  // shared pointer by value in its own frame.
  auto& session = *view->session;
  // Read before the sync, so that the comparison afterwards tells whether the server has just been
  // given new text.
  const auto before = co_await session.version_of(path);
  std::string language(Server::language_id(path));
  auto synced = co_await session.sync_document(path, std::move(language), std::move(text));
  if (!synced) co_return AskOutcome{AskOutcome::Failed, {}, std::move(synced.error())};
  // Only needed when the version changed: the server then gets time to digest the text before it
  // is asked. An unchanged document is asked about at once.
  if (before != *synced) co_await session.settle(400ms, limits.settle);
  const std::string digest = view->digest();
  // The deadline is computed after settling, so the wait above does not eat into the time allowed
  // for the request.
  auto answer = co_await session.request(method, std::move(params), Clock::now() + limits.request);
  const auto after = co_await session.version_of(path);
  // Checked before the answer's own error: if the document or the view moved meanwhile, even a
  // failed request counts as stale, and the caller does not take the fallback for it.
  if (after != *synced || view->digest() != digest) co_return AskOutcome{AskOutcome::Stale, {}, {}};
  if (!answer) co_return AskOutcome{AskOutcome::Failed, {}, std::move(answer.error())};
  co_return AskOutcome{AskOutcome::Answered, std::move(*answer), {}};
}

asio::awaitable<Result<SymbolRow>> symbol_row(Engine& engine, std::string workspace_id,
                                              std::string symbol_id) {
  auto select = [](Connection& c, const std::string& ws, const std::string& id) {
    using SymbolColumns = TARN_COLUMNS(SymbolRow, path, name, kind, qualified_name, parent_id, name_start_row,
                                       name_start_col, full_start_row, full_start_col);
    return c.row<SymbolColumns>(
        "SELECT path, name, kind, qualified_name, parent_id, name_start_row, name_start_col, full_start_row, "
        "full_start_col FROM symbols WHERE workspace_id = ? AND symbol_id = ?",
        ws, id);
  };
  auto row_r = co_await engine.storage().read(select, std::move(workspace_id), std::move(symbol_id));
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return std::unexpected(EngineError::not_found("unknown symbol (the index may have changed)"));
  co_return std::move(*row);
}

asio::awaitable<Result<std::optional<std::pair<std::string, std::string>>>> innermost_symbol(
    Engine& engine, std::string workspace_id, std::string path, std::int64_t row, std::int64_t col) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  // Both ends of a symbol's range are inclusive, so a position right behind its last character
  // still belongs to it. Of all symbols around the position the shortest wins: with a class of 900
  // and a method of 100 the method is returned.
  auto select = [](Connection& c, const std::string& ws, const std::string& path, std::int64_t row,
                   std::int64_t col) -> Result<Found> {
    auto st = TRY(
        c.query("SELECT symbol_id, qualified_name FROM symbols WHERE workspace_id = ?1 AND path = ?2\n"
                "               AND (full_start_row < ?3 OR (full_start_row = ?3 AND full_start_col <= ?4))\n"
                "               AND (full_end_row > ?3 OR (full_end_row = ?3 AND full_end_col >= ?4))\n"
                "             ORDER BY (full_end - full_start) ASC LIMIT 1",
                ws, path, row, col));
    if (!TRY(st.step())) return Found();
    return Found(std::pair{st.row().text(0), st.row().text(1)});
  };
  co_return co_await engine.storage().read(select, std::move(workspace_id), std::move(path), row, col);
}

std::vector<std::uint32_t> word_matches(std::string_view line, std::string_view name) {
  std::vector<std::uint32_t> out;
  // An empty name has to stop here: it would match at every position, the loop would not advance,
  // and front() on an empty pattern is undefined.
  if (name.empty()) return out;
  const auto cps = code_points(line);
  const auto pat = code_points(name);
  std::uint32_t col = 0;
  // Matching works on code points but the result is in UTF-16 units, so each index gets its
  // column. If a line starts with a character above U+FFFF and a space, the next word is at index
  // 2 and column 3.
  std::vector<std::uint32_t> cols(cps.size() + 1);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    cols[i] = col;
    col += units(cps[i]);
  }
  cols[cps.size()] = col;
  // Written as a sum because the sizes are unsigned: subtracting a pattern longer than the line
  // would wrap around to a huge bound.
  for (std::size_t i = 0; i + pat.size() <= cps.size();) {
    bool hit = std::equal(pat.begin(), pat.end(), cps.begin() + static_cast<std::ptrdiff_t>(i));
    // A word boundary on each side, as "\b" sees it.
    if (hit) {
      // The neighbour must differ in kind from the end of the name it touches, and the edges of
      // the line count as boundaries. "foo" is found in "foo.bar" but not in "foobar" or "foo_1".
      const bool left = i == 0 || word_char(cps[i - 1]) != word_char(pat.front());
      const bool right =
          i + pat.size() == cps.size() || word_char(cps[i + pat.size()]) != word_char(pat.back());
      hit = left && right;
    }
    if (hit) {
      out.push_back(cols[i]);
      // Continues behind the match, which is what keeps matches from overlapping.
      i += pat.size();
    } else {
      ++i;
    }
  }
  return out;
}

// Searches line by line and stops at the first match, so a name that contained a newline would not
// be found.
bool has_word(std::string_view text, std::string_view name) {
  for (auto line : split_lines(text))
    if (!word_matches(line, name).empty()) return true;
  return false;
}

std::optional<std::string> identifier_at(std::string_view text, std::uint32_t row, std::uint32_t col_utf16) {
  const auto lines = split_lines(text);
  // A row beyond the text, for instance from a client with a newer version of the file, gives no
  // identifier.
  if (row >= lines.size()) return std::nullopt;
  // The line is expanded into UTF-16 units so that the given column can be used directly as an
  // index.
  std::u16string units16;
  for (char32_t cp : code_points(lines[row])) {
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair. For U+1F600 the rest is 0xF600; its upper
      // bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      units16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units16.push_back(static_cast<char16_t>(cp));
    }
  }
  auto ident = [](char16_t u) {
    // Surrogates end an identifier, so a letter above U+FFFF is not part of one. The encoding
    // below relies on this: with no halves of pairs left, three bytes are enough for any unit.
    if (u >= 0xD800 && u <= 0xDFFF) return false;
    // The dollar sign is accepted here, as JavaScript names may contain it, although word_char
    // does not count it as part of a word.
    return u == u'_' || u == u'$' || u_isUAlphabetic(u) || numeric(u);
  };
  // A column behind the end of the line is moved back to its end.
  const std::size_t c = std::min<std::size_t>(col_utf16, units16.size());
  // Grows in both directions from the cursor, so a cursor right behind a word still finds it: in
  // "foo bar" column 3 gives "foo". With no identifier on either side the two ends meet and the
  // result is empty.
  std::size_t left = c, right = c;
  while (left > 0 && ident(units16[left - 1])) --left;
  while (right < units16.size() && ident(units16[right])) ++right;
  if (left >= right) return std::nullopt;
  std::string out;
  for (std::size_t i = left; i < right; ++i) {
    const char32_t cp = units16[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Encodes the unit back to UTF-8. U+00E9 becomes 0xC3 0xA9: 0xC0 with the upper bits 3, then
      // 0x80 with the lower six bits 0x29.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Asks the server through the file's view and falls back to the index when there is no view or the
// request fails. A stale answer is returned as an error and does not take the fallback.
asio::awaitable<Result<DefinitionResponse>> Semantics::semantics_definition(
    tarn_domain::api::DefinitionRequest request) {
  auto checked = paths::validate(request.path, false);
  CO_TRY(std::move(checked));
  // Flushing first brings the index up to date, so that the symbols attached to the locations
  // below come from it, and gives the generation the answer reports.
  auto gen_r = co_await engine_.index().index_flush(request.workspace_id);
  const std::int64_t generation = CO_TRY(std::move(gen_r));
  std::string capability = "definition";
  auto view_r = co_await view_for(request.workspace_id, request.path, std::move(capability));
  if (!view_r)
    co_return co_await fallback_definition(engine_, request.workspace_id, request.path, request.row,
                                           request.col_utf16, generation, std::move(view_r.error()));
  auto v = std::move(*view_r);
  auto bytes_r = co_await read_text(engine_, request.workspace_id, request.path);
  auto bytes = CO_TRY(std::move(bytes_r));
  // With a view at hand a missing file is an error, unlike in the fallback, because there is no
  // text to sync to the server.
  if (!bytes) co_return std::unexpected(EngineError::not_found("no such file"));
  const std::string digest0 = v->digest();
  auto params = position_params(request.path, request.row, request.col_utf16);
  std::string method = "textDocument/definition";
  std::string text = text_of(*bytes);
  auto outcome =
      co_await ask(limits_, v, request.path, std::move(text), std::move(method), std::move(params));
  if (outcome.kind == AskOutcome::Stale) co_return std::unexpected(stale());
  if (outcome.kind == AskOutcome::Failed)
    co_return co_await fallback_definition(engine_, request.workspace_id, request.path, request.row,
                                           request.col_utf16, generation, std::move(outcome.reason));
  DefinitionResponse out{.index_generation = std::to_string(generation),
                         .view_digest = digest0,
                         .source = v->session->server_info};
  const auto found = locations_of(outcome.result);
  std::size_t kept_bytes = 0;
  for (const auto& [uri, range] : found) {
    // Stops before the next look-up, since every location inside the project costs an index query.
    // This bounds the time as well as the size of the answer.
    if (out.locations.size() == SERVER_LOCATIONS || kept_bytes > SERVER_TEXT_BYTES) break;
    auto loc_r = co_await locate(engine_, request.workspace_id, uri, range, EvidenceClass::RESOLVED);
    auto loc = CO_TRY(std::move(loc_r));
    kept_bytes += text_bytes(loc.path, loc.external) + text_bytes(loc.symbol_id, loc.qualified_name);
    // The size of a location is known only once it is resolved. The one that crosses the limit is
    // dropped, so the texts kept stay within it.
    if (kept_bytes > SERVER_TEXT_BYTES) break;
    out.locations.push_back(std::move(loc));
  }
  out.class_ = out.locations.empty() ? EvidenceClass::UNRESOLVED : EvidenceClass::RESOLVED;
  // Compared with the number of usable locations, so a cut list is reported whichever limit ended
  // it: 1200 found with 1000 kept is noted as such.
  if (out.locations.size() < found.size())
    out.note = fmt::format("the language server listed {} definitions; the first {} are shown", found.size(),
                           out.locations.size());
  else if (out.locations.empty())
    out.note = "the language server found no definition here";
  co_return out;
}

// Collects the references and, for functions and methods, the incoming calls, turns both into
// edges pointing at the symbol, and caches them for the graph walk. Only answers from a server
// reach the cache; both fallback paths return before it.
asio::awaitable<Result<ReferencesResponse>> Semantics::semantics_references(
    tarn_domain::api::SymbolRef request) {
  auto gen_r = co_await engine_.index().index_flush(request.workspace_id);
  const std::int64_t generation = CO_TRY(std::move(gen_r));
  auto row_r = co_await symbol_row(engine_, request.workspace_id, request.symbol_id);
  auto row = CO_TRY(std::move(row_r));
  // The position of the name is preferred, because the server resolves what stands at the given
  // point and the start of the whole symbol may be a keyword. The start is used only where the
  // index has no name position.
  const auto line = static_cast<std::uint32_t>(row.name_start_row.value_or(row.full_start_row));
  const auto character = static_cast<std::uint32_t>(row.name_start_col.value_or(row.full_start_col));
  std::string capability = "references";
  auto view_r = co_await view_for(request.workspace_id, row.path, std::move(capability));
  if (!view_r)
    co_return co_await fallback_references(engine_, request.workspace_id, request.symbol_id, row.path,
                                           row.name, generation, std::move(view_r.error()));
  auto v = std::move(*view_r);
  auto bytes_r = co_await read_text(engine_, request.workspace_id, row.path);
  auto bytes = CO_TRY(std::move(bytes_r));
  if (!bytes) co_return std::unexpected(EngineError::not_found("the symbol's file is gone"));
  const std::string digest0 = v->digest();
  json params = position_params(row.path, line, character);
  // The symbol's own declaration is left out, as the lexical fallback does too.
  params["context"] = {{"includeDeclaration", false}};
  std::string method = "textDocument/references";
  std::string text = text_of(*bytes);
  auto outcome = co_await ask(limits_, v, row.path, std::move(text), std::move(method), std::move(params));
  if (outcome.kind == AskOutcome::Stale) co_return std::unexpected(stale());
  if (outcome.kind == AskOutcome::Failed)
    co_return co_await fallback_references(engine_, request.workspace_id, request.symbol_id, row.path,
                                           row.name, generation, std::move(outcome.reason));
  // A null result, which the protocol allows for "nothing found", is treated like an empty list.
  const json refs = outcome.result.is_array() ? outcome.result : json::array();
  auto& session = *v->session;
  // The check inside ask covers only its own request. The call hierarchy takes up to two more, so
  // the version is recorded again here and compared after them.
  const auto before2 = co_await session.version_of(row.path);
  json calls = json::array();
  if (session.call_hierarchy && (row.kind == "function" || row.kind == "method")) {
    std::string prepare = "textDocument/prepareCallHierarchy";
    json at = position_params(row.path, line, character);
    auto prepared =
        co_await session.request(std::move(prepare), std::move(at), Clock::now() + limits_.request);
    // Calls are an extra: if either request fails or returns nothing, the list stays empty and the
    // references are still returned.
    if (prepared && prepared->is_array() && !prepared->empty()) {
      json item = json::object();
      // The server may prepare several items for one position; only the first is followed.
      item["item"] = (*prepared)[0];
      std::string incoming_method = "callHierarchy/incomingCalls";
      auto incoming = co_await session.request(std::move(incoming_method), std::move(item),
                                               Clock::now() + limits_.request);
      if (incoming && incoming->is_array()) calls = std::move(*incoming);
    }
  }
  // Checked before any edge is built or cached, so positions from a moved document do not end up
  // in the table.
  if (co_await session.version_of(row.path) != before2 || v->digest() != digest0)
    co_return std::unexpected(stale());
  const std::string& source = session.server_info;
  std::vector<GraphEdge> edges;
  std::size_t kept_bytes = 0;
  std::size_t taken = 0;
  std::size_t left_out = 0;
  // Counts the ids and the evidence path, the parts whose length varies; the ranges have a fixed
  // size and are ignored.
  const auto edge_bytes = [](const GraphEdge& e) {
    return e.from.size() + e.to.size() + (e.evidence ? e.evidence->path.size() : 0);
  };
  for (const auto& r : refs) {
    // Goes on counting instead of breaking off, so that the note can say how many were left out.
    // The size is tested before an entry is added, so the last edge kept may go a little over the
    // limit.
    if (taken == SERVER_LOCATIONS || kept_bytes > SERVER_TEXT_BYTES) {
      ++left_out;
      continue;
    }
    // Counts the entries looked at, not the edges made. Malformed and external ones use up a place
    // as well, but they are not reported as left out.
    ++taken;
    if (!r.is_object() || !r.contains("uri") || !r["uri"].is_string()) continue;
    const std::string uri = r["uri"].get<std::string>();
    const json range = r.value("range", json::object());
    auto loc_r = co_await locate(engine_, request.workspace_id, uri, range, EvidenceClass::RESOLVED);
    auto loc = CO_TRY(std::move(loc_r));
    // A reference outside the project has no node in the graph to start from, so it gives no edge.
    if (!loc.path) continue;
    GraphEdge e{.from = loc.symbol_id ? *loc.symbol_id : fmt::format("file:{}", *loc.path),
                .to = request.symbol_id,
                .kind = "references",
                .class_ = EvidenceClass::RESOLVED,
                .evidence = tarn_domain::api::Evidence{*loc.path, loc.range},
                .source = source};
    kept_bytes += edge_bytes(e);
    edges.push_back(std::move(e));
  }
  // Calls get their own count of 1000, while the size and the number left out carry over. With
  // 1300 references and 20 calls, 300 are left out and the calls still fit, unless the references
  // have used up the bytes.
  taken = 0;
  for (const auto& call : calls) {
    if (taken == SERVER_LOCATIONS || kept_bytes > SERVER_TEXT_BYTES) {
      ++left_out;
      continue;
    }
    ++taken;
    if (!call.is_object() || !call.contains("from") || !call["from"].is_object()) continue;
    const json& from = call["from"];
    if (!from.contains("uri") || !from["uri"].is_string()) continue;
    auto rel = session::rel_of(from["uri"].get<std::string>());
    if (!rel) continue;
    // The selection range covers the caller's name, so the innermost symbol at its start is the
    // caller.
    const TextRange sel = range_of(from.value("selectionRange", json::object()));
    auto inner_r =
        co_await innermost_symbol(engine_, request.workspace_id, *rel, sel.start.row, sel.start.col_utf16);
    auto inner = CO_TRY(std::move(inner_r));
    GraphEdge e{.from = inner ? inner->first : fmt::format("file:{}", *rel),
                .to = request.symbol_id,
                .kind = "calls",
                .class_ = EvidenceClass::RESOLVED,
                .evidence = std::nullopt,
                .source = source};
    // A caller may call the symbol in several places; only the first is kept as evidence. The
    // ranges lie in the caller's file, hence its path.
    if (call.contains("fromRanges") && call["fromRanges"].is_array() && !call["fromRanges"].empty())
      e.evidence = tarn_domain::api::Evidence{*rel, range_of(call["fromRanges"][0])};
    kept_bytes += edge_bytes(e);
    edges.push_back(std::move(e));
  }
  // The edges are copied into the call because the response below still needs them. Edges left out
  // by the limits are not cached either, and a failure to store fails the whole answer.
  auto cached =
      co_await cache_edges(engine_, request.workspace_id, generation, digest0, request.symbol_id, edges);
  CO_TRY(std::move(cached));
  // The members are initialised in the order written, so the class is derived from the list before
  // the list is moved away.
  ReferencesResponse out{.index_generation = std::to_string(generation),
                         .view_digest = digest0,
                         .source = source,
                         .class_ = edges.empty() ? EvidenceClass::UNRESOLVED : EvidenceClass::RESOLVED,
                         .edges = std::move(edges),
                         .note = std::nullopt};
  // A cut takes precedence over the empty note: if entries were left out, the answer does not
  // claim that there were none.
  if (left_out > 0)
    out.note =
        fmt::format("the language server listed {} more references and calls than are shown", left_out);
  else if (out.edges.empty())
    out.note = "the language server found no references";
  co_return out;
}

}  // namespace tarn_engine::semantics

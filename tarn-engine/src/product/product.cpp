#include "tarn-engine/src/product/product.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/offset.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::product {
namespace {

namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;

constexpr std::uint64_t CHUNK_BYTES = 524'288;

constexpr std::string_view GONE = "This output is no longer available";

// The columns `artifact` reads, then the digest.
constexpr std::string_view COLUMNS =
    "a.id, a.task_id, a.thread_id, a.workspace_id, a.name, a.path, a.media_type, a.size, a.status, "
    "a.created_at_ms, a.source, a.digest";
constexpr std::string_view VISIBLE_FROM =
    " FROM artifacts a LEFT JOIN agent_runs r ON r.task_id=a.task_id LEFT JOIN workspaces w ON "
    "w.id=a.workspace_id"
    " WHERE (a.task_id IS NULL OR r.deleted_at_ms IS NULL) AND (a.workspace_id IS NULL OR w.hidden=0)";

struct Row {
  api::ArtifactInfo info;
  std::string digest;
};

Row artifact(const storage::Row& r) {
  Row out;
  out.info.id = r.text(0);
  out.info.task_id = r.opt_text(1);
  out.info.thread_id = r.opt_text(2);
  out.info.workspace_id = r.opt_text(3);
  out.info.name = r.text(4);
  out.info.path = r.text(5);
  out.info.media_type = r.text(6);
  out.info.size = std::to_string(r.i64(7));
  out.info.status = r.text(8);
  out.info.created_at_ms = std::to_string(r.i64(9));
  out.info.source = r.text(10);
  out.digest = r.text(11);
  return out;
}

Result<std::optional<Row>> visible_row(Connection& c, const std::string& id) {
  auto st = TRY(c.query(fmt::format("SELECT {}{} AND a.id=?", COLUMNS, VISIBLE_FROM), id));
  if (!TRY(st.step())) return std::optional<Row>();
  return std::optional<Row>(artifact(st.row()));
}

constexpr std::string_view APP_NOTE = "\n\n---\nApp note: ";
constexpr std::string_view TASK_CONTEXT = "\n\n---\nTask context from the app:";
constexpr std::int64_t SYNC_BATCH = 30;
// Rows one transaction of an update writes, about: a run is never split.
constexpr std::int64_t ENTRIES_PER_TX = 3000;
constexpr std::size_t TITLE_CHARS = 300;
constexpr std::size_t OUTPUT_CHARS = 200'000;

std::string_view before(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// One run that needs indexing, as the batch query reads it.
struct IndexRun {
  std::string task_id;
  std::string thread_id;
  std::int64_t updated_at_ms = 0;
  std::string state;
  std::optional<std::string> candidate_id;
  std::string workspace_id;
  std::string title;
  // Whether the index holds entries of the run already (written with its
  // row in product_indexed_runs, in one transaction).
  bool indexed_before = false;
};

// The runs that need indexing, newest first: at most `limit` of them, all when -1.
Result<std::vector<IndexRun>> runs_to_index(Connection& c, std::int64_t limit) {
  auto st = TRY(c.query(
      "SELECT a.task_id,a.thread_id,a.updated_at_ms,a.state,a.candidate_id,t.workspace_id,t.user_request,"
      "i.task_id IS NOT NULL "
      "FROM "
      "agent_runs a JOIN tasks t ON t.id=a.task_id JOIN workspaces w ON w.id=t.workspace_id LEFT JOIN "
      "product_indexed_runs i ON i.task_id=a.task_id WHERE a.deleted_at_ms IS NULL AND w.hidden=0 AND "
      "(CASE WHEN json_valid(a.run_options) THEN json_extract(a.run_options,'$.side_of') END) IS NULL AND "
      "(i.task_id IS NULL OR "
      "i.updated_at_ms<>a.updated_at_ms) ORDER BY a.updated_at_ms DESC LIMIT ?",
      limit));
  std::vector<IndexRun> out;
  while (TRY(st.step())) {
    const auto r = st.row();
    IndexRun run{.task_id = r.text(0),
                 .thread_id = r.opt_text(1).value_or(""),
                 .updated_at_ms = r.i64(2),
                 .state = r.text(3),
                 .candidate_id = r.opt_text(4),
                 .workspace_id = r.text(5),
                 .title = std::string(provider::text::first_chars(before(r.text(6), APP_NOTE), TITLE_CHARS)),
                 .indexed_before = r.i64(7) != 0};
    if (run.thread_id.empty()) run.thread_id = run.task_id;
    out.push_back(std::move(run));
  }
  return out;
}

// What a connection last found of the runs to index: none, as of the commits
// of other connections it had seen (data_version) and the rows it had changed
// itself (total_changes). Kept as the user data of a function registered on
// the connection, so that it goes with the connection.
struct SettledMark {
  bool settled = false;
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
};

constexpr const char* MARK_POINTER = "tarn_settled_mark";

void mark_of_connection(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (auto** out = static_cast<SettledMark**>(sqlite3_value_pointer(args[0], MARK_POINTER)))
    *out = static_cast<SettledMark*>(sqlite3_user_data(ctx));
}

// The connection's mark, made with its first use; none when SQLite refuses.
SettledMark* settled_mark(Connection& c) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto st = c.prepare("SELECT tarn_settled_mark(?1)")) {
      SettledMark* mark = nullptr;
      sqlite3_bind_pointer(st->raw(), 1, static_cast<void*>(&mark), MARK_POINTER, nullptr);
      const auto stepped = st->step();
      return stepped && *stepped ? mark : nullptr;
    }
    const auto drop = [](void* mark) { delete static_cast<SettledMark*>(mark); };
    // SQLite drops the mark itself when it refuses the function.
    if (sqlite3_create_function_v2(c.raw(), "tarn_settled_mark", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   new SettledMark(), mark_of_connection, nullptr, nullptr,
                                   drop) != SQLITE_OK)
      return nullptr;
  }
  return nullptr;
}

// runs_to_index, without its scan of every run when this connection found
// none to index and nothing has been committed since, by this connection or
// by any other, in this process or another.
Result<std::vector<IndexRun>> runs_waiting(Connection& c, std::int64_t limit) {
  // Read before the scan: a commit that comes after it is then seen as a change.
  const auto version = TRY(c.query_one<std::int64_t>("PRAGMA data_version"));
  const std::int64_t changes = sqlite3_total_changes64(c.raw());
  SettledMark* mark = settled_mark(c);
  if (mark && mark->settled && mark->data_version == version && mark->total_changes == changes)
    return std::vector<IndexRun>();
  auto runs = TRY(runs_to_index(c, limit));
  if (mark) *mark = SettledMark{.settled = runs.empty(), .data_version = version, .total_changes = changes};
  return runs;
}

bool indexed_as_text(std::string_view media_type) {
  return media_type.starts_with("text/") || media_type == "application/json";
}

// The digests of the text outputs a run's indexing may need: its artifacts and
// its candidate's files. Read before the run's write transaction.
Result<std::vector<std::string>> output_digests(Connection& c, const IndexRun& run) {
  std::vector<std::string> out;
  {
    auto st = TRY(c.query("SELECT media_type,digest FROM artifacts WHERE task_id=?", run.task_id));
    while (TRY(st.step()))
      if (indexed_as_text(st.row().text(0))) out.push_back(st.row().text(1));
  }
  if (run.candidate_id) {
    auto st =
        TRY(c.query("SELECT path,after_digest FROM candidate_files WHERE candidate_id=? AND after_digest "
                    "IS NOT NULL",
                    *run.candidate_id));
    while (TRY(st.step()))
      if (indexed_as_text(media_type(st.row().text(0)))) out.push_back(st.row().text(1));
  }
  return out;
}

// The digests of the outputs of `runs`, in order.
Result<std::vector<std::string>> batch_digests(Connection& c, const std::vector<IndexRun>& runs) {
  std::vector<std::string> out;
  for (const auto& run : runs) {
    auto digests = TRY(output_digests(c, run));
    out.insert(out.end(), std::make_move_iterator(digests.begin()), std::make_move_iterator(digests.end()));
  }
  return out;
}

// The text of each output as the index holds it, by digest: blobs that read
// and are UTF-8, cut to 200,000 characters; empty for the rest. On the
// blocking pool, holding no connection: a slow blob never holds the write lock.
using OutputTexts = std::map<std::string, std::string, std::less<>>;
OutputTexts output_texts(const blobs::BlobStore& blobs, const std::vector<std::string>& digests) {
  OutputTexts out;
  for (const auto& digest : digests) {
    if (out.contains(digest)) continue;
    std::string& text = out[digest];
    util::pause_point("product.output_read");
    auto bytes = blobs.get(digest);
    if (!bytes) continue;
    std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (provider::text::valid_utf8(view)) text = std::string(provider::text::first_chars(view, OUTPUT_CHARS));
  }
  return out;
}

constexpr std::string_view INSERT_ENTRY =
    "INSERT INTO search_index(id,workspace_id,task_id,thread_id,artifact_id,seq,title,body) "
    "VALUES(?,?,?,?,?,?,?,?)";

// A stored item's role and text, read without building its tree, for the
// plain items most are: any form the quick read is not sure it reads as the
// full parser does (escapes of code points, numbers with exponents or many
// digits, repeated or escaped keys, deep nesting, malformed text) sends the
// item to the full parser instead.
class QuickItemReader {
 public:
  enum class Kind { Absent, String, Other };
  struct Item {
    Kind role = Kind::Absent;
    std::string_view role_text;
    Kind text = Kind::Absent;
    std::string_view text_value;
  };

  // The item, or none when the full parser must read it; the texts are views
  // into `json` or into this reader.
  std::optional<Item> read(std::string_view json) {
    p_ = json.data();
    end_ = p_ + json.size();
    role_buffer_.clear();
    text_buffer_.clear();
    Item item;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        bool escaped = false;
        if (!read_string(nullptr, key, escaped) || escaped) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        const bool is_role = key == "role";
        const bool is_text = key == "text";
        if (is_role || is_text) {
          Kind& kind = is_role ? item.role : item.text;
          if (kind != Kind::Absent) return std::nullopt;
          if (p_ < end_ && *p_ == '"') {
            std::string_view value;
            if (!read_string(is_role ? &role_buffer_ : &text_buffer_, value, escaped)) return std::nullopt;
            kind = Kind::String;
            (is_role ? item.role_text : item.text_value) = value;
          } else {
            if (!skip_value(0)) return std::nullopt;
            kind = Kind::Other;
          }
        } else if (!skip_value(0)) {
          return std::nullopt;
        }
        skip_space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skip_space();
      }
    }
    skip_space();
    if (p_ != end_) return std::nullopt;
    return item;
  }

 private:
  static constexpr int MAX_DEPTH = 64;
  static constexpr int MAX_DIGITS = 15;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The bytes of one well-formed UTF-8 sequence starting at p_, or 0.
  std::size_t utf8_length() const {
    const auto byte = [&](std::size_t i) { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u; };
    const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    const unsigned b0 = byte(0);
    if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  // A byte a string holds as itself: ASCII, printable, not a quote or escape.
  static bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // A string at p_; its text is a view of the input when it holds no escape,
  // else unescaped into `buffer` (skipped when none is given).
  bool read_string(std::string* buffer, std::string_view& out, bool& escaped) {
    if (!take('"')) return false;
    const char* start = p_;
    escaped = false;
    while (p_ < end_) {
      const char* run = p_;
      while (p_ < end_ && plain_byte(static_cast<unsigned char>(*p_))) ++p_;
      if (escaped && buffer) buffer->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (!escaped)
          out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        else if (buffer)
          out = *buffer;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ + 1 >= end_) return false;
        char plain = 0;
        switch (p_[1]) {
          case '"':
            plain = '"';
            break;
          case '\\':
            plain = '\\';
            break;
          case '/':
            plain = '/';
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          default:
            return false;
        }
        if (!escaped && buffer) buffer->assign(start, static_cast<std::size_t>(p_ - start));
        escaped = true;
        if (buffer) *buffer += plain;
        p_ += 2;
        continue;
      }
      std::size_t n = 1;
      if (c >= 0x80 && (n = utf8_length()) == 0) return false;
      if (escaped && buffer) buffer->append(p_, n);
      p_ += n;
    }
    return false;
  }

  bool skip_number() {
    int digits = 0;
    take('-');
    if (take('0')) {
      digits = 1;
    } else {
      if (p_ == end_ || *p_ < '1' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++digits;
    }
    if (take('.')) {
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++digits;
    }
    return digits <= MAX_DIGITS && (p_ == end_ || (*p_ != 'e' && *p_ != 'E'));
  }

  bool skip_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool skip_value(int depth) {
    if (p_ == end_) return false;
    std::string_view ignored;
    bool escaped = false;
    switch (*p_) {
      case '"':
        return read_string(nullptr, ignored, escaped);
      case 't':
        return skip_word("true");
      case 'f':
        return skip_word("false");
      case 'n':
        return skip_word("null");
      case '[':
      case '{': {
        if (depth >= MAX_DEPTH) return false;
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        ++p_;
        skip_space();
        if (take(close)) return true;
        for (;;) {
          if (object) {
            if (!read_string(nullptr, ignored, escaped)) return false;
            skip_space();
            if (!take(':')) return false;
            skip_space();
          }
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take(close)) return true;
          if (!take(',')) return false;
          skip_space();
        }
      }
      default:
        return skip_number();
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string role_buffer_;
  std::string text_buffer_;
};

// The searchable text of a stored conversation item: what the person or the
// model said, without the app's notes and context; none for other items.
// `reader` keeps the view's text when it was unescaped.
std::optional<std::string_view> message_body(std::string_view json, QuickItemReader& reader,
                                             std::string& parsed) {
  std::string_view text;
  if (const auto item = reader.read(json)) {
    if (item->role != QuickItemReader::Kind::String ||
        (item->role_text != "user" && item->role_text != "assistant"))
      return std::nullopt;
    if (item->text == QuickItemReader::Kind::String) text = item->text_value;
  } else {
    auto full = nlohmann::json::parse(json, nullptr, false);
    if (!full.is_object()) return std::nullopt;
    const auto role = full.find("role");
    if (role == full.end() || !role->is_string() || (*role != "user" && *role != "assistant"))
      return std::nullopt;
    const auto value = full.find("text");
    parsed = value != full.end() && value->is_string() ? value->get<std::string>() : std::string();
    text = parsed;
  }
  text = before(before(text, TASK_CONTEXT), APP_NOTE);
  if (text.empty()) return std::nullopt;
  return text;
}

// The text of a column of the current row, as a view valid until the next step.
std::string_view column_text(const storage::Statement& st, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)))
              : std::string_view();
}

// The messages of a run the index holds, by seq.
Result<std::vector<std::pair<std::int64_t, std::string>>> conversation_entries(Connection& c,
                                                                               const std::string& task_id) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  QuickItemReader reader;
  std::string parsed;
  auto st = TRY(c.query("SELECT seq,item FROM conversation_items WHERE task_id=? ORDER BY seq", task_id));
  while (TRY(st.step()))
    if (const auto body = message_body(column_text(st, 1), reader, parsed))
      out.emplace_back(st.row().i64(0), std::string(*body));
  return out;
}

// Rebuilds one run's entries and outputs from texts read beforehand; the
// caller commits. False, with nothing to keep, when an output's text was not
// read (it changed since), unless `partial` lets it be indexed without text.
// Adds the entries it writes to `entries`.
Result<bool> index_run(Connection& c, const IndexRun& run, const OutputTexts& texts, bool partial,
                       std::int64_t& entries) {
  // The index finds a run's entries only by reading every entry: a run it
  // has never held (the whole backlog of a database never indexed) skips that.
  if (run.indexed_before) TRY(c.execute("DELETE FROM search_index WHERE task_id=?", run.task_id));
  ++entries;
  TRY(c.execute(INSERT_ENTRY, run.task_id + ":title", run.workspace_id, run.task_id, run.thread_id, "",
                std::int64_t{-1}, run.title, ""));
  for (const auto& [seq, body] : TRY(conversation_entries(c, run.task_id))) {
    ++entries;
    TRY(c.execute(INSERT_ENTRY, fmt::format("{}:{}", run.task_id, seq), run.workspace_id, run.task_id,
                  run.thread_id, "", seq, run.title, body));
  }
  std::optional<std::vector<std::string>> declared;
  if (auto text = TRY(c.query_optional<std::string>("SELECT outputs FROM run_deliverables WHERE task_id=?",
                                                    run.task_id))) {
    auto outputs = tarn_domain::json::from_text<std::vector<std::string>>(*text);
    if (outputs && !outputs->empty()) declared = std::move(*outputs);
  }
  if (run.candidate_id) {
    auto st =
        TRY(c.query("SELECT f.path,f.after_digest,b.size FROM candidate_files f JOIN blobs b ON "
                    "b.digest=f.after_digest WHERE "
                    "f.candidate_id=? ORDER BY f.path",
                    *run.candidate_id));
    while (TRY(st.step())) {
      const std::string path = st.row().text(0);
      if (declared && std::find(declared->begin(), declared->end(), path) == declared->end()) continue;
      const auto slash = path.rfind('/');
      TRY(c.execute(
          "INSERT OR IGNORE INTO artifacts(id,task_id,thread_id,workspace_id,name,path,media_type,digest,"
          "size,status,source,created_at_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
          run.task_id + ":" + util::digest_hex(path), run.task_id, run.thread_id, run.workspace_id,
          slash == std::string::npos ? path : path.substr(slash + 1), path, media_type(path),
          st.row().text(1), st.row().i64(2), run.state, "task", run.updated_at_ms));
    }
  }
  TRY(c.execute("UPDATE artifacts SET status=? WHERE task_id=?", run.state, run.task_id));
  {
    auto st = TRY(c.query("SELECT id,name,media_type,digest FROM artifacts WHERE task_id=?", run.task_id));
    while (TRY(st.step())) {
      const std::string id = st.row().text(0);
      std::string body;
      if (indexed_as_text(st.row().text(2))) {
        const auto text = texts.find(st.row().text(3));
        if (text != texts.end())
          body = text->second;
        else if (!partial)
          return false;
      }
      ++entries;
      TRY(c.execute(INSERT_ENTRY, "artifact:" + id, run.workspace_id, run.task_id, run.thread_id, id,
                    std::int64_t{-1}, st.row().text(1), body));
    }
  }
  TRY(
      c.execute("INSERT INTO product_indexed_runs(task_id,updated_at_ms) VALUES(?,?) ON CONFLICT(task_id) DO "
                "UPDATE SET updated_at_ms=excluded.updated_at_ms",
                run.task_id, run.updated_at_ms));
  return true;
}

// What one transaction of a batch did: the runs it took end before `next`;
// those in `changed` had an output change since its text was read, and were
// left out.
struct BatchIndexed {
  std::size_t next = 0;
  std::vector<std::size_t> changed;
};

// Indexes runs from `from` on, each whole or not at all, until about
// ENTRIES_PER_TX entries are written (at least one run): the write lock is
// held for a bounded time whatever the runs hold.
Result<BatchIndexed> index_runs(Connection& c, const std::vector<IndexRun>& runs, std::size_t from,
                                const OutputTexts& texts) {
  BatchIndexed out{.next = from, .changed = {}};
  std::int64_t entries = 0;
  while (out.next < runs.size()) {
    if (out.next > from && entries >= ENTRIES_PER_TX) break;
    TRY(c.execute("SAVEPOINT index_run"));
    if (!TRY(index_run(c, runs[out.next], texts, false, entries))) {
      TRY(c.execute("ROLLBACK TO index_run"));
      out.changed.push_back(out.next);
    }
    TRY(c.execute("RELEASE index_run"));
    ++out.next;
  }
  return out;
}

// Whether the index's tokenizer finds a token in `word`: a letter, a digit or
// a private-use character. A word without one would be a phrase of no token,
// which matches nothing and so would empty every search it is part of.
bool has_token(std::string_view word) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
  const auto n = static_cast<std::int32_t>(word.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;
    const auto mask = U_GET_GC_MASK(c);
    if (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) return true;
  }
  return false;
}

// The words of a query that hold a token. A NUL separates words, as it
// would end the query text for the index's parser.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto space = [](char c) { return util::ascii_space(c) || c == '\0'; };
  while (i < query.size()) {
    while (i < query.size() && space(query[i])) ++i;
    if (i == query.size()) break;
    std::size_t end = i;
    while (end < query.size() && !space(query[end])) ++end;
    const std::string_view word = query.substr(i, end - i);
    i = end;
    if (has_token(word)) out.emplace_back(word);
  }
  return out;
}

// One word as a phrase of the index's query syntax, inner quotes doubled.
std::string phrase(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Each word quoted, all required: what the person types is searched as
// words, never as query syntax.
std::string match_expression(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += " AND ";
    out += phrase(word);
  }
  return out;
}

constexpr std::string_view HIT_COLUMNS =
    "SELECT s.id,s.workspace_id,s.task_id,s.thread_id,s.artifact_id,s.seq,s.title,"
    "snippet(search_index,7,'','',' … ',20) AS excerpt";
constexpr std::string_view BM25 = "bm25(search_index,0,0,0,0,0,0,4,1)";

api::ChatSearchHit search_hit(const storage::Row& r) {
  api::ChatSearchHit hit{.id = r.text(0),
                         .task_id = r.opt_text(2),
                         .thread_id = r.opt_text(3),
                         .workspace_id = r.opt_text(1),
                         .artifact_id = r.opt_text(4),
                         .seq = std::nullopt,
                         .title = r.text(6),
                         .excerpt = r.text(7)};
  if (hit.artifact_id && hit.artifact_id->empty()) hit.artifact_id.reset();
  const std::int64_t seq = r.i64(5);
  if (seq >= 0 && seq <= std::numeric_limits<std::uint32_t>::max()) hit.seq = static_cast<std::uint32_t>(seq);
  return hit;
}

// A hit and the score it was ranked by (lower first).
struct RankedHit {
  api::ChatSearchHit hit;
  double score = 0;
};

// Hidden rows the unjoined ranking may pass over before the joined one is needed.
constexpr std::int64_t HIDDEN_SLACK = 8;

// The best `limit` visible entries, ranked by `rank` (an expression of the
// index). Joining every match to its run and workspace reads each matching
// row's content, which is most of a search's time when most rows match; so
// the best entries are ranked without the join first, and the join is run
// only when that list held too many hidden rows to fill the answer. Both rank
// the same rows by the same score in the same scan order, so the visible ones
// come out alike.
Result<std::vector<RankedHit>> ranked_hits(Connection& c, const std::string& match, std::int64_t limit,
                                           std::string_view rank) {
  const auto ranked_hit = [](const storage::Row& r) { return RankedHit{search_hit(r), r.f64(8)}; };
  std::vector<RankedHit> ranked;
  {
    auto st =
        TRY(c.query(fmt::format("{},{} AS score FROM search_index s WHERE search_index MATCH ? ORDER BY "
                                "score LIMIT ?",
                                HIT_COLUMNS, rank),
                    match, limit + HIDDEN_SLACK));
    while (TRY(st.step())) ranked.push_back(ranked_hit(st.row()));
  }
  // The runs of all ranked entries are checked in one statement.
  nlohmann::json task_ids = nlohmann::json::array();
  for (const auto& hit : ranked)
    if (hit.hit.task_id) task_ids.push_back(*hit.hit.task_id);
  std::set<std::string, std::less<>> visible;
  if (!task_ids.empty()) {
    auto st = TRY(
        c.query("SELECT a.task_id FROM agent_runs a JOIN tasks t ON t.id=a.task_id JOIN workspaces w ON "
                "w.id=t.workspace_id WHERE a.task_id IN (SELECT value FROM json_each(?)) AND a.deleted_at_ms "
                "IS NULL AND w.hidden=0",
                task_ids.dump()));
    while (TRY(st.step())) visible.insert(st.row().text(0));
  }
  std::vector<RankedHit> out;
  for (auto& hit : ranked) {
    if (static_cast<std::int64_t>(out.size()) == limit) break;
    if (hit.hit.task_id && visible.contains(*hit.hit.task_id)) out.push_back(std::move(hit));
  }
  // Every visible match is in hand, or the answer is full.
  if (static_cast<std::int64_t>(out.size()) == limit ||
      static_cast<std::int64_t>(ranked.size()) < limit + HIDDEN_SLACK)
    return out;
  out.clear();
  auto st =
      TRY(c.query(fmt::format("{},{} AS score FROM search_index s JOIN agent_runs a ON a.task_id=s.task_id "
                              "JOIN tasks t ON t.id=a.task_id JOIN workspaces w ON w.id=t.workspace_id "
                              "WHERE search_index MATCH ? AND a.deleted_at_ms IS NULL AND w.hidden=0 "
                              "ORDER BY score LIMIT ?",
                              HIT_COLUMNS, rank),
                  match, limit));
  while (TRY(st.step())) out.push_back(ranked_hit(st.row()));
  return out;
}

Result<std::vector<api::ChatSearchHit>> search_hits(Connection& c, const std::string& match,
                                                    std::int64_t limit) {
  std::vector<api::ChatSearchHit> out;
  for (auto& hit : TRY(ranked_hits(c, match, limit, BM25))) out.push_back(std::move(hit.hit));
  return out;
}

// A search while runs wait to be indexed answers as the whole index would:
// the entries indexed so far plus the waiting runs' entries read directly,
// ranked by bm25 over the figures of both together. The waiting runs are
// tokenized as the index would, and each side is scored by one function with
// the same figures, so scores, and thus order, are those of the full index.

// What bm25 ranks by, over the whole corpus: its rows, the tokens of all
// their columns, and per phrase the rows that hold it.
struct CorpusFigures {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  std::vector<std::int64_t> hits;
};

// SQLite's bm25 (k1 1.2, b 0.75), step by step as it computes it, with the
// phrase frequencies already weighted (title 4, body 1) and `length` the
// row's tokens.
double bm25(const CorpusFigures& f, std::span<const double> freq, double length) {
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(f.tokens) / static_cast<double>(f.rows);
  double score = 0.0;
  for (std::size_t i = 0; i < freq.size(); ++i) {
    double idf = std::log((f.rows - f.hits[i] + 0.5) / (f.hits[i] + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    score += idf * ((freq[i] * (k1 + 1.0)) / (freq[i] + k1 * (1 - b + b * length / avgdl)));
  }
  return -1.0 * score;
}

constexpr double TITLE_WEIGHT = 4.0;
constexpr int TITLE_COLUMN = 6;
constexpr int BODY_COLUMN = 7;

// search_rank(search_index, rows, tokens, 'hits hits …'): bm25 of an indexed
// row over the figures given.
void search_rank(const Fts5ExtensionApi* fts, Fts5Context* ctx, sqlite3_context* out, int n,
                 sqlite3_value** args) {
  if (n != 3) return sqlite3_result_error(out, "search_rank takes three arguments", -1);
  CorpusFigures f{.rows = sqlite3_value_int64(args[0]), .tokens = sqlite3_value_int64(args[1]), .hits = {}};
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[2]));
  const std::string_view hits = text ? text : "";
  for (std::size_t at = 0; at < hits.size();) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(hits.data() + at, hits.data() + hits.size(), v);
    if (ec != std::errc()) break;
    f.hits.push_back(v);
    at = static_cast<std::size_t>(end - hits.data()) + 1;
  }
  const int phrases = fts->xPhraseCount(ctx);
  if (static_cast<int>(f.hits.size()) != phrases) return sqlite3_result_error(out, "search_rank: hits", -1);
  std::vector<double> freq(static_cast<std::size_t>(phrases), 0.0);
  int inst = 0;
  int rc = fts->xInstCount(ctx, &inst);
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int ip = 0, ic = 0, io = 0;
    rc = fts->xInst(ctx, i, &ip, &ic, &io);
    if (rc == SQLITE_OK)
      freq[static_cast<std::size_t>(ip)] += ic == TITLE_COLUMN ? TITLE_WEIGHT : ic == BODY_COLUMN ? 1.0 : 0.0;
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = fts->xColumnSize(ctx, -1, &length);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(out, rc);
  sqlite3_result_double(out, bm25(f, freq, static_cast<double>(length)));
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

class PhraseTokens;

// The index's tokenizer, as its table declares it.
class IndexTokenizer {
 public:
  static std::optional<IndexTokenizer> open(fts5_api* api) {
    IndexTokenizer t;
    void* user = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &user, &t.calls_) != SQLITE_OK) return std::nullopt;
    const char* args[] = {"remove_diacritics", "2"};
    if (t.calls_.xCreate(user, args, 2, &t.tokenizer_) != SQLITE_OK) return std::nullopt;
    return t;
  }
  IndexTokenizer(IndexTokenizer&& o) noexcept
      : calls_(o.calls_), tokenizer_(std::exchange(o.tokenizer_, nullptr)) {}
  IndexTokenizer& operator=(IndexTokenizer&&) = delete;
  ~IndexTokenizer() {
    if (tokenizer_) calls_.xDelete(tokenizer_);
  }
  // The tokens of `text`; a document's, or a query's when `query`.
  std::vector<std::string> tokens(std::string_view text, bool query) const {
    std::vector<std::string> out;
    const auto add = [](void* to, int, const char* token, int n, int, int) {
      static_cast<std::vector<std::string>*>(to)->emplace_back(token, static_cast<std::size_t>(n));
      return SQLITE_OK;
    };
    calls_.xTokenize(tokenizer_, &out, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT, text.data(),
                     static_cast<int>(text.size()), add);
    return out;
  }
  // The tokens of a document's `text` as `phrases` numbers them, into `out`.
  void ids(std::string_view text, const PhraseTokens& phrases, std::vector<int>& out) const;

 private:
  IndexTokenizer() = default;
  fts5_tokenizer calls_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// A query's phrases over the numbers of their distinct tokens, so that a
// document, read as those numbers (-1 for every other token), is searched
// for them without keeping its tokens' text.
class PhraseTokens {
 public:
  explicit PhraseTokens(const std::vector<std::vector<std::string>>& phrases) {
    for (const auto& phrase : phrases) {
      auto& ids = phrases_.emplace_back();
      for (const auto& token : phrase) {
        auto at = std::find(vocabulary_.begin(), vocabulary_.end(), token);
        if (at == vocabulary_.end()) at = vocabulary_.insert(vocabulary_.end(), token);
        ids.push_back(static_cast<int>(at - vocabulary_.begin()));
      }
    }
  }
  int id(std::string_view token) const {
    for (std::size_t i = 0; i < vocabulary_.size(); ++i) {
      const std::string& known = vocabulary_[i];
      if (known.size() == token.size() && !token.empty() && known[0] == token[0] && known == token)
        return static_cast<int>(i);
    }
    return -1;
  }
  // The id of an ASCII token as the tokenizer folds it (A-Z to a-z).
  int ascii_id(std::string_view token) const {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < vocabulary_.size(); ++i) {
      const std::string& known = vocabulary_[i];
      if (known.size() != token.size()) continue;
      std::size_t k = 0;
      while (k < token.size() && fold(token[k]) == known[k]) ++k;
      if (k == token.size()) return static_cast<int>(i);
    }
    return -1;
  }
  std::size_t size() const { return phrases_.size(); }
  // The places phrase `i` starts at in `doc`.
  std::int64_t instances(std::size_t i, const std::vector<int>& doc) const {
    const auto& phrase = phrases_[i];
    std::int64_t n = 0;
    if (phrase.empty() || doc.size() < phrase.size()) return 0;
    for (std::size_t p = 0; p + phrase.size() <= doc.size(); ++p)
      if (doc[p] == phrase[0] && std::equal(phrase.begin() + 1, phrase.end(), doc.begin() + p + 1)) ++n;
    return n;
  }

 private:
  std::vector<std::string> vocabulary_;
  std::vector<std::vector<int>> phrases_;
};

// The tokenizer's own split of text that is ASCII only: runs of letters and
// digits, each folded to lower case. False, with `out` partly filled, at
// the first byte past ASCII, which the tokenizer itself must read.
bool ascii_ids(std::string_view text, const PhraseTokens& phrases, std::vector<int>& out) {
  const auto token_byte = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) return false;
    if (!token_byte(c)) {
      ++p;
      continue;
    }
    const char* start = p;
    while (p < end && token_byte(static_cast<unsigned char>(*p))) ++p;
    out.push_back(phrases.ascii_id(std::string_view(start, static_cast<std::size_t>(p - start))));
  }
  return true;
}

void IndexTokenizer::ids(std::string_view text, const PhraseTokens& phrases, std::vector<int>& out) const {
  out.clear();
  if (ascii_ids(text, phrases, out)) return;
  out.clear();
  struct To {
    const PhraseTokens& phrases;
    std::vector<int>& out;
  } to{phrases, out};
  const auto add = [](void* into, int, const char* token, int n, int, int) {
    auto& t = *static_cast<To*>(into);
    t.out.push_back(t.phrases.id(std::string_view(token, static_cast<std::size_t>(n))));
    return SQLITE_OK;
  };
  calls_.xTokenize(tokenizer_, &to, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), add);
}

// A waiting run's entry chosen for the answer, with the text its excerpt is cut from.
struct WaitingEntry {
  api::ChatSearchHit hit;
  std::string body;
};

// The rows and tokens the index holds, from its averages record (the row
// count, then each column's tokens, as varints).
Result<std::pair<std::int64_t, std::int64_t>> index_totals(Connection& c) {
  auto block = TRY(c.query_optional<std::string>("SELECT block FROM search_index_data WHERE id=1"));
  std::pair<std::int64_t, std::int64_t> out{0, 0};
  if (!block) return out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(block->data());
  const auto* end = p + block->size();
  const auto varint = [&]() -> std::int64_t {
    std::uint64_t v = 0;
    for (int i = 0; i < 9 && p < end; ++i) {
      const std::uint8_t byte = *p++;
      if (i == 8) return static_cast<std::int64_t>((v << 8) | byte);
      v = (v << 7) | (byte & 0x7f);
      if (!(byte & 0x80)) break;
    }
    return static_cast<std::int64_t>(v);
  };
  out.first = varint();
  while (p < end) out.second += varint();
  return out;
}

constexpr std::string_view WAITING_TABLE =
    "CREATE VIRTUAL TABLE search_index USING fts5(id UNINDEXED, workspace_id UNINDEXED, task_id UNINDEXED, "
    "thread_id UNINDEXED, artifact_id UNINDEXED, seq UNINDEXED, title, body, "
    "tokenize = 'unicode61 remove_diacritics 2')";

// The excerpts of waiting entries, by id: the same snippet over a table of
// just those rows, as it depends on the row alone.
Result<std::map<std::string, std::string, std::less<>>> excerpts(const std::vector<WaitingEntry>& entries,
                                                                 const std::string& match) {
  std::map<std::string, std::string, std::less<>> out;
  if (entries.empty()) return out;
  auto c = TRY(Connection::open(":memory:", storage::OpenMode::ReadWriteCreate));
  TRY(c.exec_script(WAITING_TABLE));
  for (const WaitingEntry& e : entries)
    TRY(c.execute(INSERT_ENTRY, e.hit.id, e.hit.workspace_id.value_or(""), e.hit.task_id.value_or(""),
                  e.hit.thread_id.value_or(""), "", e.hit.seq ? std::int64_t{*e.hit.seq} : std::int64_t{-1},
                  e.hit.title, e.body));
  auto st = TRY(
      c.query("SELECT id,snippet(search_index,7,'','',' … ',20) FROM search_index WHERE search_index MATCH ?",
              match));
  while (TRY(st.step())) out[st.row().text(0)] = st.row().text(1);
  return out;
}

// Ends a read snapshot however the search ends.
struct ReadSnapshot {
  Connection& c;
  ~ReadSnapshot() { (void)c.execute("ROLLBACK"); }
};

// The answer while plain runs (their messages only: never indexed before, no
// outputs) wait to be indexed; none when nothing waits or a waiting run has
// more, which the update must do first.
Result<std::optional<std::vector<api::ChatSearchHit>>> backlog_hits(Connection& c,
                                                                    const std::vector<std::string>& words,
                                                                    const std::string& match,
                                                                    std::int64_t limit) {
  using None = std::optional<std::vector<api::ChatSearchHit>>;
  TRY(c.execute("BEGIN"));
  ReadSnapshot snapshot{c};
  const auto waiting = TRY(runs_waiting(c, -1));
  if (waiting.empty()) return None();
  for (const auto& run : waiting) {
    if (run.indexed_before || run.candidate_id) return None();
    if (TRY(c.query_optional<std::int64_t>("SELECT 1 FROM artifacts WHERE task_id=? LIMIT 1", run.task_id)))
      return None();
  }
  fts5_api* api = fts5_of(c.raw());
  if (!api) return None();
  auto tokenizer = IndexTokenizer::open(api);
  if (!tokenizer) return None();
  std::vector<std::vector<std::string>> phrases;
  for (const auto& word : words) {
    phrases.push_back(tokenizer->tokens(word, true));
    if (phrases.back().empty()) return None();
  }
  const PhraseTokens phrase_ids(phrases);
  const std::size_t n = phrases.size();
  CorpusFigures figures{.rows = 0, .tokens = 0, .hits = std::vector<std::int64_t>(n, 0)};
  // The entries that match, with their weighted phrase counts (n each) in `freqs`.
  struct Match {
    std::size_t run = 0;
    std::int64_t seq = -1;
    double length = 0;
  };
  std::vector<Match> matched;
  std::vector<double> freqs;
  QuickItemReader reader;
  std::string parsed;
  std::vector<int> title, body;
  std::vector<std::int64_t> in_title(n, 0);
  for (std::size_t r = 0; r < waiting.size(); ++r) {
    tokenizer->ids(waiting[r].title, phrase_ids, title);
    for (std::size_t i = 0; i < n; ++i) in_title[i] = phrase_ids.instances(i, title);
    const auto add = [&](std::int64_t seq) {
      const std::size_t length = title.size() + body.size();
      ++figures.rows;
      figures.tokens += static_cast<std::int64_t>(length);
      const std::size_t at = freqs.size();
      bool all = true;
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t in_body = body.empty() ? 0 : phrase_ids.instances(i, body);
        if (in_title[i] + in_body > 0)
          ++figures.hits[i];
        else
          all = false;
        freqs.push_back(static_cast<double>(in_title[i]) * TITLE_WEIGHT + static_cast<double>(in_body));
      }
      if (all)
        matched.push_back(Match{.run = r, .seq = seq, .length = static_cast<double>(length)});
      else
        freqs.resize(at);
    };
    body.clear();
    add(-1);
    auto st = TRY(
        c.query("SELECT seq,item FROM conversation_items WHERE task_id=? ORDER BY seq", waiting[r].task_id));
    while (TRY(st.step())) {
      const auto text = message_body(column_text(st, 1), reader, parsed);
      if (!text) continue;
      tokenizer->ids(*text, phrase_ids, body);
      add(st.row().i64(0));
    }
  }
  const auto [rows, tokens] = TRY(index_totals(c));
  figures.rows += rows;
  figures.tokens += tokens;
  std::string hits;
  for (std::size_t i = 0; i < n; ++i) {
    figures.hits[i] += TRY(c.query_one<std::int64_t>(
        "SELECT count(*) FROM search_index WHERE search_index MATCH ?", phrase(words[i])));
    hits += fmt::format("{}{}", i ? " " : "", figures.hits[i]);
  }
  // Made known to each connection once: a statement naming it prepares after.
  sqlite3_stmt* probe = nullptr;
  const int known = sqlite3_prepare_v2(
      c.raw(), "SELECT search_rank(search_index,1,1,'') FROM search_index WHERE search_index MATCH 'x'", -1,
      &probe, nullptr);
  sqlite3_finalize(probe);
  if (known != SQLITE_OK &&
      api->xCreateFunction(api, "search_rank", nullptr, search_rank, nullptr) != SQLITE_OK)
    return None();
  auto indexed = TRY(
      ranked_hits(c, match, limit,
                  fmt::format("search_rank(search_index,{},{},'{}')", figures.rows, figures.tokens, hits)));
  std::vector<double> scores(matched.size());
  for (std::size_t m = 0; m < matched.size(); ++m)
    scores[m] = bm25(figures, std::span<const double>(freqs.data() + m * n, n), matched[m].length);
  // The best `limit` of them, in the order a stable sort by score gives.
  std::vector<std::size_t> order(matched.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::size_t best = std::min(order.size(), static_cast<std::size_t>(limit));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(best), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      return scores[a] < scores[b] || (scores[a] == scores[b] && a < b);
                    });
  order.resize(best);
  // The waiting runs' rows come after every indexed one, so on a tie the indexed row ranks first.
  std::vector<std::variant<std::size_t, WaitingEntry>> merged;
  std::size_t i = 0, w = 0;
  while (static_cast<std::int64_t>(merged.size()) < limit && (i < indexed.size() || w < order.size())) {
    if (w == order.size() || (i < indexed.size() && indexed[i].score <= scores[order[w]])) {
      merged.emplace_back(i++);
      continue;
    }
    const Match& m = matched[order[w++]];
    const IndexRun& run = waiting[m.run];
    std::string text;
    if (m.seq >= 0) {
      const auto item = TRY(c.query_optional<std::string>(
          "SELECT item FROM conversation_items WHERE task_id=? AND seq=?", run.task_id, m.seq));
      if (const auto said = item ? message_body(*item, reader, parsed) : std::nullopt) text = *said;
    }
    std::optional<std::uint32_t> at;
    if (m.seq >= 0) at = static_cast<std::uint32_t>(m.seq);
    merged.emplace_back(WaitingEntry{
        .hit = {.id = m.seq >= 0 ? fmt::format("{}:{}", run.task_id, m.seq) : run.task_id + ":title",
                .task_id = run.task_id,
                .thread_id = run.thread_id,
                .workspace_id = run.workspace_id,
                .artifact_id = std::nullopt,
                .seq = at,
                .title = run.title,
                .excerpt = ""},
        .body = std::move(text)});
  }
  std::vector<WaitingEntry> chosen;
  for (auto& m : merged)
    if (auto* e = std::get_if<WaitingEntry>(&m)) chosen.push_back(std::move(*e));
  const auto texts = TRY(excerpts(chosen, match));
  std::vector<api::ChatSearchHit> out;
  std::size_t next = 0;
  for (const auto& m : merged) {
    if (const auto* at = std::get_if<std::size_t>(&m)) {
      out.push_back(std::move(indexed[*at].hit));
      continue;
    }
    api::ChatSearchHit hit = std::move(chosen[next++].hit);
    if (const auto text = texts.find(hit.id); text != texts.end()) hit.excerpt = text->second;
    out.push_back(std::move(hit));
  }
  return None(std::move(out));
}

boost::asio::awaitable<void> index_in_background(std::shared_ptr<Engine> engine) {
  try {
    auto syncing = engine->product().sync_product_index();
    auto synced = co_await std::move(syncing);
    if (!synced)
      util::log_line(fmt::format("the chat search index was not updated: {}", synced.error().message));
  } catch (...) {
    handle_panic(std::current_exception());
  }
}

}  // namespace

std::string_view media_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string ext = util::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> TYPES = {{
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"rs", "text/plain"},
      {"js", "text/plain"},
      {"ts", "text/plain"},
      {"py", "text/plain"},
      {"sh", "text/plain"},
      {"txt", "text/plain"},
      {"tsx", "text/plain"},
      {"jsx", "text/plain"},
      {"css", "text/plain"},
      {"yml", "text/plain"},
      {"toml", "text/plain"},
      {"yaml", "text/plain"},
      {"swift", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  for (const auto& [e, t] : TYPES)
    if (e == ext) return t;
  return "application/octet-stream";
}

boost::asio::awaitable<Result<void>> Product::register_output(std::string task_id, std::string path,
                                                              std::string bytes) {
  const std::uint64_t size = bytes.size();
  auto put = [](auto& blobs, auto& bytes) { return blobs.put(bytes); };
  auto digest_r = co_await runtime::run_blocking(put, engine_.storage().blobs(), std::move(bytes));
  auto digest = CO_TRY(std::move(digest_r));
  auto place = engine_.runs_delegate().run_place(task_id);
  auto run_r = co_await std::move(place);
  auto run = CO_TRY(std::move(run_r));

  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string id = task_id + ":" + util::digest_hex(path);
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, auto& id, auto& task_id, auto& thread, auto& ws, auto& name, auto& path,
                  auto& digest, auto& size) -> Result<void> {
    const std::int64_t now = util::now_ms();
    TRY(c.execute("INSERT OR IGNORE INTO blobs(digest,size,created_at_ms) VALUES(?,?,?)", digest,
                  static_cast<std::int64_t>(size), now));
    TRY(c.execute(
        "INSERT INTO "
        "artifacts(id,task_id,thread_id,workspace_id,name,path,media_type,digest,size,status,source,"
        "created_at_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET digest=excluded.digest,"
        "size=excluded.size,status=excluded.status",
        id, task_id, thread, ws, name, path, media_type(path), digest, static_cast<std::int64_t>(size),
        "pending", "task", now));
    return ok();
  };
  auto written = co_await tx.run(write, std::move(id), std::move(task_id), run.thread_id, run.workspace_id,
                                 std::move(name), std::move(path), std::move(digest), size);
  CO_TRY(std::move(written));
  co_return co_await tx.commit();
}

boost::asio::awaitable<Result<void>> Product::set_deliverables(std::string task_id,
                                                               std::vector<std::string> outputs,
                                                               std::vector<std::string> suggestions) {
  auto write = [](Connection& c, auto& task_id, auto& outputs, auto& suggestions) -> Result<void> {
    TRY(
        c.execute("INSERT INTO run_deliverables(task_id,outputs,suggestions) VALUES(?,?,?) ON "
                  "CONFLICT(task_id) DO UPDATE "
                  "SET outputs=excluded.outputs,suggestions=excluded.suggestions",
                  task_id, outputs, suggestions));
    return ok();
  };
  co_return co_await engine_.storage().read(write, std::move(task_id), nlohmann::json(outputs).dump(),
                                            nlohmann::json(suggestions).dump());
}

boost::asio::awaitable<Result<api::ArtifactInfo>> Product::artifact_get(api::ProductIdRequest request) {
  auto read = [](Connection& c, auto& id) { return visible_row(c, id); };
  auto row_r = co_await engine_.storage().read(read, std::move(request.id));
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return std::unexpected(EngineError::not_found(std::string(GONE)));
  co_return std::move(row->info);
}

boost::asio::awaitable<Result<api::ArtifactListResponse>> Product::artifacts_list(
    api::ArtifactListRequest request) {
  auto synced = co_await sync_product_index();
  CO_TRY(std::move(synced));
  const std::int64_t limit = request.limit ? std::min<std::uint32_t>(*request.limit, 500) : 200;
  const std::int64_t offset = request.offset.value_or(0);
  auto read = [](Connection& c, auto& request, auto& limit,
                 auto& offset) -> Result<api::ArtifactListResponse> {
    auto st = TRY(
        c.query(fmt::format("SELECT {}{} AND (? IS NULL OR a.task_id=?) AND "
                            "instr(lower(a.name||' '||a.path),lower(?))>0 ORDER BY a.created_at_ms DESC,a.id "
                            "LIMIT ? OFFSET ?",
                            COLUMNS, VISIBLE_FROM),
                request.task_id, request.task_id, request.query.value_or(""), limit, offset));
    api::ArtifactListResponse out;
    while (TRY(st.step())) out.artifacts.push_back(artifact(st.row()).info);
    return out;
  };
  co_return co_await engine_.storage().read(read, std::move(request), limit, offset);
}

boost::asio::awaitable<Result<api::ArtifactChunk>> Product::artifact_read(api::ArtifactReadRequest request) {
  auto read = [](Connection& c, auto& id) { return visible_row(c, id); };
  auto row_r = co_await engine_.storage().read(read, request.id);
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return std::unexpected(EngineError::not_found(std::string(GONE)));
  const std::uint64_t size = std::stoull(row->info.size);
  const auto offset = util::parse_offset(request.offset.value_or("0"));
  if (!offset || *offset > size) co_return std::unexpected(EngineError::invalid("Invalid offset"));
  auto load = [](const blobs::BlobStore& blobs, const std::string& digest, std::uint64_t offset,
                 std::uint64_t size) -> Result<std::vector<std::uint8_t>> {
    // The whole blob is re-hashed only for the first chunk.
    if (offset == 0) {
      const auto length = TRY(blobs.verify(digest));
      if (length != size) return std::unexpected(EngineError::corruption("Output size changed"));
    }
    return blobs.read_range(digest, offset, CHUNK_BYTES);
  };
  auto bytes_r = co_await runtime::run_blocking(load, engine_.storage().blobs(), row->digest, *offset, size);
  auto bytes = CO_TRY(std::move(bytes_r));
  const std::uint64_t next = *offset + bytes.size();
  co_return api::ArtifactChunk{util::encode_base64(bytes), std::to_string(next), next == size,
                               row->info.media_type, row->info.size};
}

boost::asio::awaitable<Result<api::RunDeliverables>> Product::run_deliverables(api::TaskRef request) {
  api::ArtifactListRequest list;
  list.task_id = request.task_id;
  list.limit = 500;
  auto listed_r = co_await artifacts_list(std::move(list));
  auto listed = CO_TRY(std::move(listed_r));
  auto read = [](Connection& c, auto& task_id) {
    return c.query_optional<std::string>("SELECT suggestions FROM run_deliverables WHERE task_id=?", task_id);
  };
  auto text_r = co_await engine_.storage().read(read, std::move(request.task_id));
  auto text = CO_TRY(std::move(text_r));
  std::vector<std::string> suggestions;
  if (text) {
    auto parsed = tarn_domain::json::from_text<std::vector<std::string>>(*text);
    if (parsed) suggestions = std::move(*parsed);
  }
  api::RunDeliverables out{std::move(listed.artifacts), {}};
  if (!suggestions.empty()) {
    suggestions.resize(std::min<std::size_t>(suggestions.size(), 3));
    out.suggestions = std::move(suggestions);
    co_return out;
  }
  if (out.outputs.empty()) co_return out;
  const auto any = [&](auto pred) { return std::any_of(out.outputs.begin(), out.outputs.end(), pred); };
  if (any([](const api::ArtifactInfo& a) {
        return a.path.ends_with(".html") || a.path.ends_with("package.json");
      })) {
    out.suggestions = {"Add another feature to this app", "Review this app for usability and accessibility"};
  } else if (any([](const api::ArtifactInfo& a) {
               return a.media_type.starts_with("image/") || a.media_type.starts_with("video/");
             })) {
    out.suggestions = {"Create another variation of this result", "Describe how to improve this result"};
  } else {
    out.suggestions = {"Summarize the key points in this result", "Review and refine this document"};
  }
  co_return out;
}

void Product::index_soon() {
  if (index_queued_) return;
  index_queued_ = true;
  // Nothing keeps a handle: each run's batch commits on its own, so the
  // process may end in the middle of one.
  boost::asio::co_spawn(engine_.executor(), index_in_background(engine_.shared_from_this()),
                        boost::asio::detached);
}

namespace {

// Finished studio outputs become artifacts, after the last batch of runs.
Result<void> add_studio_outputs(Connection& c) {
  TRY(
      c.execute("INSERT OR IGNORE INTO "
                "artifacts(id,task_id,thread_id,workspace_id,name,path,media_type,digest,size,status,"
                "source,created_at_ms) SELECT 'studio:'||id,NULL,NULL,NULL,'Studio '||kind||' "
                "'||substr(id,1,8)||'.'||CASE "
                "media_type WHEN 'image/jpeg' THEN 'jpg' WHEN 'image/png' THEN 'png' WHEN 'image/webp' "
                "THEN 'webp' WHEN "
                "'video/mp4' THEN 'mp4' WHEN 'video/webm' THEN 'webm' ELSE 'bin' "
                "END,'',media_type,digest,bytes,'completed',"
                "'studio',created_at_ms FROM studio_jobs WHERE state='completed' AND digest IS NOT NULL"));
  return ok();
}

// The next batch of runs to index; when there is none, the studio outputs
// that follow the last batch are added in the same job.
Result<std::vector<IndexRun>> next_batch_or_studio(Connection& c) {
  auto runs = TRY(runs_waiting(c, SYNC_BATCH));
  if (runs.empty()) TRY(add_studio_outputs(c));
  return runs;
}

}  // namespace

boost::asio::awaitable<Result<void>> Product::sync_product_index() {
  auto guard = co_await search_sync_.lock();
  // Any update that starts now covers every run settled so far.
  index_queued_ = false;
  for (;;) {
    auto batch_r = co_await engine_.storage().read(next_batch_or_studio);
    auto batch = CO_TRY(std::move(batch_r));
    if (batch.empty()) co_return ok();
    // The batch's outputs' texts are read first, outside any transaction;
    // then its runs are indexed a few transactions' worth at a time.
    auto digests_r = co_await engine_.storage().read(batch_digests, batch);
    auto digests = CO_TRY(std::move(digests_r));
    auto texts_read =
        co_await runtime::run_blocking(output_texts, engine_.storage().blobs(), std::move(digests));
    // Shared by the batch's transactions instead of copied into each.
    const auto runs = std::make_shared<const std::vector<IndexRun>>(std::move(batch));
    const auto texts = std::make_shared<const OutputTexts>(std::move(texts_read));
    std::vector<std::size_t> changed;
    for (std::size_t next = 0; next < runs->size();) {
      (void)co_await backlog_read_.lock();
      auto tx_r = co_await engine_.storage().write_tx();
      auto tx = CO_TRY(std::move(tx_r));
      auto index = [](Connection& c, const std::shared_ptr<const std::vector<IndexRun>>& runs,
                      std::size_t from, const std::shared_ptr<const OutputTexts>& texts) {
        return index_runs(c, *runs, from, *texts);
      };
      auto indexed_r = co_await tx.run(index, runs, next, texts);
      auto indexed = CO_TRY(std::move(indexed_r));
      auto committed = co_await tx.commit();
      CO_TRY(std::move(committed));
      next = indexed.next;
      changed.insert(changed.end(), indexed.changed.begin(), indexed.changed.end());
      util::pause_point("product.index_batch");
    }
    for (std::size_t i : changed) {
      const IndexRun& run = (*runs)[i];
      // An output that changed since its text was read sends the run round
      // again, and the last round indexes it without text rather than loop.
      for (int round = 1;; ++round) {
        auto digests_r = co_await engine_.storage().read(output_digests, run);
        auto digests = CO_TRY(std::move(digests_r));
        auto texts =
            co_await runtime::run_blocking(output_texts, engine_.storage().blobs(), std::move(digests));
        (void)co_await backlog_read_.lock();
        auto tx_r = co_await engine_.storage().write_tx();
        auto tx = CO_TRY(std::move(tx_r));
        auto index = [](Connection& c, const IndexRun& run, const OutputTexts& texts, bool partial) {
          std::int64_t entries = 0;
          return index_run(c, run, texts, partial, entries);
        };
        auto indexed_r = co_await tx.run(index, run, std::move(texts), round >= 2);
        if (!CO_TRY(std::move(indexed_r))) continue;
        auto committed = co_await tx.commit();
        CO_TRY(std::move(committed));
        break;
      }
      util::pause_point("product.index_batch");
    }
    if (runs->size() < static_cast<std::size_t>(SYNC_BATCH)) break;
  }
  co_return co_await engine_.storage().read(add_studio_outputs);
}

boost::asio::awaitable<Result<std::vector<api::ChatSearchHit>>> Product::chat_search(
    api::ChatSearchRequest request) {
  const bool searched = request.query.size() <= 256 && !provider::text::is_blank(request.query);
  const std::int64_t limit = request.limit ? std::min<std::uint32_t>(*request.limit, 100) : 40;
  std::vector<std::string> words = query_words(request.query);
  std::string match = match_expression(words);
  // Runs waiting to be indexed are read directly rather than waited for.
  if (searched && !match.empty()) {
    struct Reading {
      Product& product;
      ~Reading() {
        if (--product.backlog_readers_ == 0) product.backlog_read_guard_.unlock();
      }
    } reading{*this};
    if (backlog_readers_++ == 0) backlog_read_guard_ = co_await backlog_read_.lock();
    auto waiting_r = co_await engine_.storage().read(backlog_hits, std::move(words), match, limit);
    auto waiting = CO_TRY(std::move(waiting_r));
    if (waiting) {
      index_soon();
      co_return std::move(*waiting);
    }
  }
  auto synced = co_await sync_product_index();
  CO_TRY(std::move(synced));
  if (!searched || match.empty()) co_return std::vector<api::ChatSearchHit>();
  co_return co_await engine_.storage().read(search_hits, std::move(match), limit);
}

boost::asio::awaitable<Result<std::vector<api::AgentRunInfo>>> Product::workbench_list(std::string kind) {
  if (kind != "game" && kind != "mobile" && kind != "research")
    co_return std::unexpected(EngineError::invalid("Unknown workspace type"));
  // Options that are not JSON name no workbench (json_extract would fail on them).
  auto select = [](Connection& c, const std::string& kind) {
    return c.query_column<std::string>(
        "SELECT a.task_id FROM agent_runs a JOIN tasks t ON t.id=a.task_id JOIN workspaces w ON "
        "w.id=t.workspace_id "
        "WHERE a.deleted_at_ms IS NULL AND w.hidden=0 AND json_valid(a.run_options) AND "
        "(CASE WHEN json_valid(a.run_options) THEN json_extract(a.run_options,'$.workbench') END)=? "
        "ORDER BY a.created_at_ms DESC LIMIT 100",
        kind);
  };
  auto ids_r = co_await engine_.storage().read(select, std::move(kind));
  auto ids = CO_TRY(std::move(ids_r));
  std::vector<api::AgentRunInfo> out;
  for (auto& id : ids) {
    auto get = engine_.runs_delegate().agent_get(std::move(id));
    auto run_r = co_await std::move(get);
    out.push_back(CO_TRY(std::move(run_r)));
  }
  co_return out;
}

}  // namespace tarn_engine::product

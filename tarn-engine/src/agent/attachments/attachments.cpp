// Message attachments: the check of a message's list, the folder archive
// reader, the blobs and rows, placing them into the run's workspace, and the
// image parts merged into the model request.

#include "tarn-engine/src/agent/attachments/attachments.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <set>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent::attachments {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// One text for several causes: no reader, a broken header, a sparse entry, or a size that does not
// match the data.
constexpr std::string_view NOT_READABLE = "not a readable folder";

// Each code point of valid UTF-8 text, with its byte offset.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  // U8_NEXT moves `i` past one sequence and sets `c` negative for a malformed one, so the callers
  // test for c < 0 before they use the value.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(c, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
  }
}

// Letters, numbers and the few signs listed below pass. A slash is not among them, so the name
// stays one path component when `placed` joins it under DIR, and the ban on a leading dot also
// rules out "." and "..". "report (1).pdf" passes; ".env" and "a/b" do not.
bool allowed_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_BYTES || name.front() == '.') return false;
  bool ok = true;
  each_code_point(name, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0) {
      ok = false;
      return;
    }
    // The range test must come before the cast: cut down to one byte, U+2028 would turn into 0x28,
    // which is "(" and on the list.
    if (c < 0x80 && std::string_view(" ._-()+").find(static_cast<char>(c)) != std::string_view::npos) return;
    const auto category = u_charType(c);
    const bool numeric =
        category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    // Letters of every script pass by the alphabetic property, and signs such as "²" pass as
    // numbers.
    if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ok = false;
  });
  return ok;
}

// Decides what `quoted` may write as it stands. The plain space is let through first because its
// category, space separator, is refused below, which is how a no-break space gets escaped. An
// extending mark in first place would join onto the opening quote, so it is escaped there only.
bool printable(UChar32 c, bool first) {
  if (c == ' ') return true;
  if (first && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool starts_with_bytes(std::string_view bytes, std::string_view signature) {
  return bytes.starts_with(signature);
}

// The types `settle_media_type` can establish from a signature. One of these that is merely
// declared is not believed.
constexpr std::array<std::string_view, 4> IMAGE_TYPES = {"image/png", "image/jpeg", "image/gif",
                                                         "image/webp"};

bool image_type(std::string_view t) {
  for (auto i : IMAGE_TYPES)
    if (t == i) return true;
  return false;
}

// Frees the reader on every return path of `folder_files`, including the refusals in mid-archive.
struct ReadGuard {
  archive* a;
  ~ReadGuard() { archive_read_free(a); }
};

// Covers U+0000 to U+001F and U+007F to U+009F. The lower bound of zero keeps the negative value
// of a malformed sequence out of the first range.
bool control_char(std::string_view path) {
  bool found = false;
  each_code_point(path, [&](UChar32 c, std::size_t, std::size_t) {
    if ((c >= 0 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f)) found = true;
  });
  return found;
}

}  // namespace

// The bytes outrank the declaration. Declared "image/png" over plain text gives the fallback type,
// declared "text/plain" over a PNG gives "image/png", and "image/svg+xml" is kept because it is
// not in IMAGE_TYPES.
std::string settle_media_type(std::string_view declared, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.size() >= 8 && starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (bytes.size() >= 3 && starts_with_bytes(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length and are passed over. The size test has to stand first, since
  // substr(8, 4) throws on fewer than 8 bytes.
  if (bytes.size() >= 13 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) return "image/gif";
  if (declared.find('/') != std::string_view::npos && declared.size() <= 100 && !image_type(declared))
    return std::string(declared);
  return std::string(FALLBACK_MEDIA_TYPE);
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  bool first = true;
  each_code_point(name, [&](UChar32 c, std::size_t at, std::size_t len) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // A malformed sequence has no code point to name, so each of its bytes is written as \x
        // and two hex digits.
        if (c < 0)
          for (std::size_t k = 0; k < len; ++k)
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[at + k]));
        else if (printable(c, first))
          out.append(name.substr(at, len));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    first = false;
  });
  out += '"';
  return out;
}

// Walks the archive once and gives up at the first bad entry, so a caller never gets part of a
// folder. `check` calls it to validate an upload and `placed` calls it again to unpack the stored
// bytes.
std::expected<Files, std::string> folder_files(std::string_view archive_bytes) {
  const auto unreadable = [] { return std::unexpected(std::string(NOT_READABLE)); };
  ReadGuard r{archive_read_new()};
  if (r.a == nullptr) return unreadable();
  // Plain tar only: no decompression filter, so nothing expands past its bytes.
  archive_read_support_format_tar(r.a);
  // The reader works on the caller's memory, so `archive_bytes` must stay valid until the guard
  // has freed it.
  if (archive_read_open_memory(r.a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return unreadable();
  Files out;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry; every other code refuses the whole folder.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return unreadable();
    const auto type = archive_entry_filetype(entry);
    // Directories add nothing to the result, so an empty one leaves no trace.
    if (type == AE_IFDIR) continue;
    // Hard links report the regular type of their target.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr)
      return std::unexpected(std::string("a folder may hold files and folders only"));
    // A sparse entry unpacks to more than the archive holds.
    if (archive_entry_sparse_count(entry) > 0) return unreadable();
    const la_int64_t size = archive_entry_size(entry);
    // The size comes from the header and is used for an allocation below, so it is bounded first:
    // a 10 KB archive whose entry claims 5 GB is refused here. The cast is sound because negative
    // sizes are ruled out before it.
    if (!archive_entry_size_is_set(entry) || size < 0 ||
        static_cast<std::uint64_t>(size) > archive_bytes.size())
      return unreadable();
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return std::unexpected(std::string("a file name is not readable"));
    std::string path = tarn_domain::json::lossy_utf8(raw);
    // "././src/a.c" becomes "src/a.c" before the path is validated.
    std::string_view rest = path;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    // `rest` points into `path`, so a separate string is built before `path` is replaced.
    path = std::string(rest);
    if (auto valid = paths::validate(path, false); !valid)
      return std::unexpected(fmt::format("{}: {}", path, valid.error().message));
    if (control_char(path)) return std::unexpected(std::string("a file name holds a control character"));
    std::string contents(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    // One call may deliver less than was asked for, so reading goes on until the announced size is
    // filled. An empty file goes straight to the probe for surplus data.
    for (;;) {
      if (filled == contents.size()) {
        // Nothing may follow the size the header gave.
        char more[1];
        const la_ssize_t n = archive_read_data(r.a, more, sizeof more);
        if (n != 0) return unreadable();
        break;
      }
      const la_ssize_t n = archive_read_data(r.a, contents.data() + filled, contents.size() - filled);
      // Zero means the data ended before the announced size, a negative value is a read error.
      if (n <= 0) return unreadable();
      filled += static_cast<std::size_t>(n);
    }
    out.emplace_back(std::move(path), std::move(contents));
    // Tested after the append: file 2000 is accepted and file 2001 refuses the folder.
    if (out.size() > MAX_FOLDER_FILES)
      return std::unexpected(fmt::format("a folder may hold at most {} files", MAX_FOLDER_FILES));
  }
  // Reached by an archive that holds directories only.
  if (out.empty()) return std::unexpected(std::string("the folder has no files"));
  return out;
}

// Stops at the first attachment that fails, so later ones are not looked at and nothing is
// returned for earlier ones.
Result<std::vector<Checked>> check(const std::vector<tarn_domain::api::AgentAttachment>& list) {
  if (list.size() > MAX_ATTACHMENTS)
    return std::unexpected(EngineError::invalid(fmt::format("at most {} attachments", MAX_ATTACHMENTS)));
  std::vector<Checked> out;
  std::set<std::string, std::less<>> names;
  std::size_t total = 0;
  for (const auto& a : list) {
    const std::string name(util::trim_unicode(a.name));
    // Only this message needs `quoted`: the later ones use a name that has already passed
    // `allowed_name`.
    if (!allowed_name(name))
      return std::unexpected(
          EngineError::invalid("attachment name not allowed: " + attachments::quoted(name)));
    // Names are compared after trimming, so "a.txt" and " a.txt " count as the same attachment.
    if (!names.insert(name).second) return std::unexpected(EngineError::invalid(name + " is attached twice"));
    auto bytes = decode_base64(a.data_base64);
    if (!bytes) return std::unexpected(EngineError::invalid(name + ": not valid base64"));
    if (bytes->empty() || bytes->size() > MAX_BYTES)
      return std::unexpected(EngineError::invalid(name + ": attachments must be 1 byte to 10 MB"));
    total += bytes->size();
    // Counts decoded bytes. Files of 10, 10 and 6 MB each pass the single limit, but the third
    // brings the sum to 26 MB and is refused.
    if (total > MAX_TOTAL_BYTES)
      return std::unexpected(EngineError::invalid("attachments may total at most 25 MB"));
    std::string media_type;
    if (a.media_type == FOLDER_MEDIA_TYPE) {
      // The unpacked files are dropped: this run only proves that the archive is acceptable. The
      // archive itself is kept, and `placed` unpacks it later.
      if (auto files = folder_files(*bytes); !files)
        return std::unexpected(EngineError::invalid(name + ": " + files.error()));
      media_type = std::string(FOLDER_MEDIA_TYPE);
    } else {
      media_type = settle_media_type(a.media_type, *bytes);
    }
    out.push_back({name, std::move(media_type), std::move(*bytes)});
  }
  return out;
}

// A file "a.txt" goes to ".tarn-attachments/a.txt"; "src/a.c" in a folder "docs" goes to
// ".tarn-attachments/docs/src/a.c".
Result<Files> placed(const Attachment& attachment, std::string bytes) {
  Files out;
  if (attachment.media_type == FOLDER_MEDIA_TYPE) {
    auto files = folder_files(bytes);
    if (!files) return std::unexpected(EngineError::invalid(attachment.name + ": " + files.error()));
    for (auto& [path, contents] : *files)
      out.emplace_back(fmt::format("{}/{}/{}", DIR, attachment.name, path), std::move(contents));
    return out;
  }
  out.emplace_back(fmt::format("{}/{}", DIR, attachment.name), std::move(bytes));
  return out;
}

asio::awaitable<Result<std::vector<Attachment>>> store_blobs(Engine& engine, std::vector<Checked> checked) {
  std::vector<Attachment> out;
  auto self = engine.shared_from_this();
  for (auto& c : checked) {
    // Taken before the bytes are moved to the blocking pool, after which `c.bytes` no longer tells
    // the size.
    const auto size = static_cast<std::int64_t>(c.bytes.size());
    auto put = [](auto& self, auto& bytes) { return self->storage().blobs().put(std::string_view(bytes)); };
    // The shared pointer keeps the engine alive while the pool works. Blobs go one after another,
    // and a failure ends the loop without undoing the earlier ones.
    auto digest_r = co_await runtime::run_blocking(put, self, std::move(c.bytes));
    auto digest = CO_TRY(std::move(digest_r));
    out.push_back({std::move(c.name), std::move(c.media_type), std::move(digest), size});
  }
  co_return out;
}

Result<void> store_attachments(storage::Connection& tx, const std::string& task_id,
                               const std::vector<Attachment>& stored) {
  const std::int64_t now = util::now_ms();
  for (std::size_t idx = 0; idx < stored.size(); ++idx) {
    const auto& a = stored[idx];
    // Equal content has one digest and so one row in `blobs`, even when two attachments share it;
    // OR IGNORE leaves an existing row as it is. Nothing is committed here, that is up to the
    // owner of `tx`.
    TRY(tx.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", a.digest,
                   a.size, now));
    TRY(
        tx.execute("INSERT INTO task_attachments (task_id, idx, name, media_type, digest, size) VALUES (?, "
                   "?, ?, ?, ?, ?)",
                   task_id, static_cast<std::int64_t>(idx), a.name, a.media_type, a.digest, a.size));
  }
  return ok();
}

asio::awaitable<Result<std::vector<Attachment>>> attachments_of(Engine& engine, std::string task_id) {
  auto read = [](storage::Connection& c, auto& task) {
    using AttachmentRow = TARN_COLUMNS(Attachment, name, media_type, digest, size);
    return c.rows<AttachmentRow>(
        "SELECT name, media_type, digest, size FROM task_attachments WHERE task_id = ? ORDER BY idx", task);
  };
  co_return co_await engine.storage().read(read, std::move(task_id));
}

asio::awaitable<Result<void>> place_attachments_for(Engine& engine, std::string task_id, const Work& work) {
  auto listed_r = co_await attachments_of(engine, std::move(task_id));
  auto listed = CO_TRY(std::move(listed_r));
  if (listed.empty()) co_return ok();
  // Runs on the blocking pool and gathers the files of all attachments in memory first, so an
  // unreadable blob or archive is found before anything is written.
  auto unpack = [](auto& self, auto& listed) -> Result<Files> {
    Files out;
    for (const auto& a : listed) {
      auto bytes = TRY(self->storage().blobs().get(a.digest));
      auto files = TRY(placed(a, std::string(bytes.begin(), bytes.end())));
      for (auto& f : files) out.push_back(std::move(f));
    }
    return out;
  };
  auto files_r = co_await runtime::run_blocking(unpack, engine.shared_from_this(), std::move(listed));
  auto files = CO_TRY(std::move(files_r));
  if (!work.live) co_return co_await place_attachments(engine, work, std::move(files));
  // Through the workspace, which never follows a link out of the folder.
  auto write = [](auto& ws, auto& files) -> Result<void> {
    // Stops at the first failed write; files written before it stay.
    for (const auto& [path, bytes] : files) TRY(ws->write_atomic(path, std::string_view(bytes), PLACED_MODE));
    return ok();
  };
  co_return co_await runtime::run_blocking(write, work.live, std::move(files));
}

asio::awaitable<Result<void>> place_attachments(Engine& engine, const Work& work, Files files) {
  std::vector<sandbox::docker::FileEntry> entries;
  entries.reserve(files.size());
  for (auto& [path, bytes] : files) entries.push_back({std::move(path), std::move(bytes), PLACED_MODE});
  // The empty last argument is the list of deletions, so this sync only adds or replaces files.
  auto synced = co_await engine.local_sandbox().sync_volume(work.volume, work.image, std::move(entries), {});
  if (!synced)
    co_return std::unexpected(
        EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF, synced.error()));
  // The sync as a whole can succeed while single entries fail. The first entry's reason stands for
  // all, and the error may be retried after a pause.
  if (!synced->empty())
    co_return std::unexpected(EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF,
                                          "placing the attachments: " + synced->front().why));
  co_return ok();
}

std::vector<json> with_images(std::vector<json> messages, const std::vector<json>& parts) {
  if (parts.empty() || messages.size() < 2) return messages;
  // On a message without "content" this creates a null value, which then takes the last branch.
  // The reference points into `messages`, so the changes below land in the returned list.
  json& content = messages[1]["content"];
  if (content.is_string()) {
    // The text is copied into the new list before `content` is overwritten. "hi" with one image
    // becomes a text part holding "hi", followed by the image part.
    json list = json::array({{{"type", "text"}, {"text", content.get<std::string>()}}});
    for (const auto& p : parts) list.push_back(p);
    content = std::move(list);
  } else if (content.is_array()) {
    for (const auto& p : parts) content.push_back(p);
  } else {
    content = json(parts);
  }
  return messages;
}

}  // namespace tarn_engine::agent::attachments

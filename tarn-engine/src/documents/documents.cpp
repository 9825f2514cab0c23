/*
 * Keeps a text document as a base blob plus a log of edits in the database, with decoded buffers
 * cached in memory. Opening makes the workspace file the base, editing appends to the log and
 * moves the revision on, saving writes the file and makes it the new base, and closing drops the
 * buffer. A row whose revision is above its saved_revision has unsaved edits. These four requests
 * work under the cache lock, and where they change rows they update the cache after the commit,
 * inside must_finish, so that a cancelled request does not leave the two apart.
 */
#include "tarn-engine/src/documents/documents.hpp"

#include <fmt/format.h>

#include <charconv>

#include "domain/json/record.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/must_finish.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::documents {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::DocumentCloseRequest;
using tarn_domain::api::DocumentEditRequest;
using tarn_domain::api::DocumentEditResponse;
using tarn_domain::api::DocumentOpenRequest;
using tarn_domain::api::DocumentSaveRequest;
using tarn_domain::api::DocumentState;
using tarn_domain::api::Event;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

std::string_view line_ending_name(LineEnding e) { return text::to_string(e); }

// Reads back what line_ending_name stored, so the two names here must stay equal to what
// text::to_string gives. Other text becomes none instead of failing the load.
LineEnding line_ending_from(std::string_view s) {
  if (s == "crlf") return LineEnding::crlf;
  if (s == "lf") return LineEnding::lf;
  return LineEnding::none;
}

// Copies the bytes unchanged, with an explicit size, so a zero byte does not cut the text short.
std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Used by edits and saves alike. The edit path adds the current revision as details, so a client
// can read it without parsing the message.
EngineError revision_conflict(std::int64_t current, std::int64_t asked) {
  return EngineError(ErrorCode::RevisionConflict, RetryClass::USER_ACTION,
                     fmt::format("document is at revision {}, not {}", current, asked));
}

// The row of a document as open needs it.
struct RowHead {
  std::string id;
  std::int64_t revision = 0;
  std::int64_t saved_revision = 0;
  std::optional<std::string> disk_digest;
};
// The fields match the columns of the head SELECT in open_document, in name and order; change the
// two together.
TARN_ROW(RowHead, id, revision, saved_revision, disk_digest);

}  // namespace

// The revision goes out as decimal text, the form parse_revision takes back. Whether the file
// differs is the caller's finding, as the buffer knows just the digest it was last matched with.
DocumentState Buffer::state(bool disk_changed) const {
  return DocumentState{.document_id = id,
                       .workspace_id = workspace_id,
                       .path = path,
                       .revision = std::to_string(revision),
                       .content = content,
                       .unsupported = unsupported,
                       .line_ending = line_ending,
                       .has_bom = has_bom,
                       .dirty = dirty(),
                       .disk_changed = disk_changed};
}

// Accepts decimal digits with an optional sign, from 0 to the largest signed 64-bit value. "+7"
// gives 7 and "-0" gives 0, while "-7" is parsed and then refused as negative. An empty text, a
// lone sign, "1x" and 9223372036854775808 are refused too.
Result<std::int64_t> parse_revision(std::string_view text, std::string_view field) {
  auto fail = [&] {
    return std::unexpected(EngineError::invalid(fmt::format("{} is not a revision", field)));
  };
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars takes a minus but no plus, so the sign is cut off here and a minus alone is
  // put back below. A second sign, as in "+-7", then fails the digit test.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail();
  for (char c : digits)
    if (c < '0' || c > '9') return fail();
  std::int64_t value = 0;
  // Parsed with its sign, so the 64-bit range is the signed one.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size() || value < 0) return fail();
  return value;
}

// This text is both what load_buffer replays and what edit_document compares to recognise a
// repeated request. If the same edits came out as different text, a repeat of an edit already
// logged would look like a conflict.
std::string edits_json(std::span<const TextEdit> edits) {
  return tarn_domain::json::to_text(std::vector<TextEdit>(edits.begin(), edits.end()));
}

// Rebuilds a buffer from the database: the base blob is decoded and the logged edits are applied
// on top. With a base saved at revision 3 and log entries 4 and 5, the result is the text of
// revision 5. An unknown id gives an empty optional, not an error. It neither takes the cache lock
// nor changes cache_; the callers do both.
asio::awaitable<Result<std::optional<Buffer>>> Documents::load_buffer(std::string document_id) {
  auto load = [](Connection& c, auto& id, auto& blobs) -> Result<std::optional<Buffer>> {
    auto st = TRY(c.query(
        "SELECT workspace_id, path, base_blob, disk_digest, has_bom, line_ending, revision, saved_revision "
        "FROM documents WHERE id = ?",
        id));
    if (!TRY(st.step())) return std::nullopt;
    const auto row = st.row();
    Buffer b;
    b.id = id;
    b.workspace_id = row.text(0);
    b.path = row.text(1);
    const auto base = row.opt_text(2);
    b.disk_digest = row.opt_text(3);
    b.has_bom = row.i64(4) != 0;
    b.line_ending = line_ending_from(row.text(5));
    b.revision = row.i64(6);
    b.saved_revision = row.i64(7);
    // The row's values have been taken out by now, so the statement is let go before the blob read
    // and the next query.
    st = {};
    // A row without a base is a file that open_document could not decode. The decoder's own reason
    // is not stored, so a fixed text stands in for it, and `content` stays unset, which edits and
    // saves check for.
    if (!base) {
      b.unsupported = "not editable as text";
      return b;
    }
    auto bytes = TRY(blobs.get(*base));
    auto decoded = text::decode(bytes);
    if (!decoded) return std::unexpected(EngineError::corruption("stored document base is not text"));
    std::string content = std::move(decoded->text);
    // The order matters: the positions in an edit refer to the text that the revision before it
    // left.
    auto log = TRY(c.query_column<std::string>(
        "SELECT edits FROM document_edits WHERE document_id = ? ORDER BY revision", id));
    for (const auto& entry : log) {
      auto edits = tarn_domain::json::from_text<std::vector<TextEdit>>(entry);
      if (!edits) return std::unexpected(EngineError::corruption("stored edits are unreadable"));
      // A failure ends the load, so the content is edited in place.
      if (!text::apply_edits_in_place(content, *edits))
        return std::unexpected(EngineError::corruption("stored edits do not apply"));
    }
    b.content = std::move(content);
    return b;
  };
  co_return co_await engine_.storage().read(load, document_id, engine_.storage().blobs());
}

// The caller must hold the cache lock and keep it for as long as it uses the pointer, which leads
// into cache_ itself. A document that is not cached is loaded and added; a failed load or an
// unknown id adds nothing.
asio::awaitable<Result<Buffer*>> Documents::buffer_for_update(std::string document_id) {
  if (auto it = cache_.find(document_id); it != cache_.end()) co_return &it->second;
  auto loaded_r = co_await load_buffer(document_id);
  auto loaded = CO_TRY(std::move(loaded_r));
  if (!loaded) co_return std::unexpected(EngineError::not_found("unknown document"));
  auto [it, _] = cache_.insert_or_assign(document_id, std::move(*loaded));
  co_return &it->second;
}

asio::awaitable<Result<std::vector<Buffer>>> Documents::dirty_buffers(std::string workspace_id) {
  // The database and not the cache says which documents are dirty, so unsaved edits whose buffer
  // is not in memory are found as well.
  auto select = [](Connection& c, auto& workspace_id) {
    return c.query_column<std::string>(
        "SELECT id FROM documents WHERE workspace_id = ? AND revision > saved_revision", workspace_id);
  };
  auto ids_r = co_await engine_.storage().read(select, workspace_id);
  auto ids = CO_TRY(std::move(ids_r));
  std::vector<Buffer> out;
  if (ids.empty()) co_return out;
  auto guard = co_await lock_cache();
  for (auto& id : ids) {
    if (auto it = cache_.find(id); it != cache_.end()) {
      // A copy, so the caller can go on using it after the lock is released.
      out.push_back(it->second);
      continue;
    }
    // Buffers loaded here are handed out without entering the cache. One that fails to load fails
    // the whole call, so the caller does not mistake a partial list for a full one.
    auto loaded_r = co_await load_buffer(id);
    auto loaded = CO_TRY(std::move(loaded_r));
    // The ids were read before the lock was taken, so a row may be gone by now; it is skipped.
    if (loaded) out.push_back(std::move(*loaded));
  }
  co_return out;
}

// Waits for the cache lock, so a request still working through a Buffer pointer does not lose its
// entry. The rows stay as they are, and ids without a cached buffer are passed over.
asio::awaitable<void> Documents::drop_buffers(std::vector<std::string> document_ids) {
  if (document_ids.empty()) co_return;
  auto guard = co_await lock_cache();
  for (const auto& id : document_ids) cache_.erase(id);
}

// Ends in one of three ways. A document with unsaved edits keeps them and reports whether the file
// differs; a clean cached buffer that matches the file is returned as it is; otherwise the file's
// bytes become the new base and the row and the cache are written.
asio::awaitable<Result<DocumentState>> Documents::open_document(DocumentOpenRequest request) {
  const std::string path = CO_TRY(paths::validate(request.path, false));
  auto ws_r = co_await engine_.workspaces().workspace(request.workspace_id);
  auto ws = CO_TRY(std::move(ws_r));
  auto read = [](const std::shared_ptr<workspace::Workspace>& ws, const std::string& path) {
    return ws->read(path);
  };
  auto bytes_r = co_await runtime::run_blocking(read, ws, path);
  auto bytes_opt = CO_TRY(std::move(bytes_r));
  if (!bytes_opt) co_return std::unexpected(EngineError::not_found(fmt::format("{} does not exist", path)));
  std::vector<std::uint8_t> bytes = std::move(*bytes_opt);
  // Taken over the raw bytes. save_document digests the bytes it writes in the same way, so a file
  // it has just saved compares equal here.
  const std::string digest = util::digest_hex(as_text(bytes));

  auto guard = co_await lock_cache();
  auto head_select = [](Connection& c, auto& ws_id, auto& path) {
    return c.row<RowHead>(
        "SELECT id, revision, saved_revision, disk_digest FROM documents WHERE workspace_id = ? AND path = ?",
        ws_id, path);
  };
  auto head_r = co_await engine_.storage().read(head_select, request.workspace_id, path);
  auto head = CO_TRY(std::move(head_r));

  // Unsaved edits win over the file: with revision 5 and saved_revision 3 the bytes read above are
  // not used, and just their digest is compared.
  if (head && head->revision > head->saved_revision) {
    Buffer buffer;
    if (auto it = cache_.find(head->id); it != cache_.end()) {
      buffer = it->second;
    } else {
      auto loaded_r = co_await load_buffer(head->id);
      auto loaded = CO_TRY(std::move(loaded_r));
      if (!loaded)
        co_return std::unexpected(
            EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER, "document vanished"));
      buffer = std::move(*loaded);
    }
    const bool disk_changed = buffer.disk_digest != digest;
    cache_.insert_or_assign(head->id, buffer);
    co_return buffer.state(disk_changed);
  }
  if (head) {
    // The same bytes are already decoded in memory, so the database is not written and the
    // revision stays.
    if (auto it = cache_.find(head->id); it != cache_.end() && it->second.disk_digest == digest)
      co_return it->second.state(false);
  }

  // A fresh read: the file's bytes become the base.
  const auto size = static_cast<std::int64_t>(bytes.size());
  auto decode = [](auto& bytes, auto& blobs)
      -> Result<std::pair<std::expected<text::Decoded, std::string>, std::optional<std::string>>> {
    auto decoded = text::decode(bytes);
    std::optional<std::string> base;
    // A blob is stored just for bytes that decode; other files get a row with a null base, which
    // load_buffer takes as unsupported. The blob is put before the row is written, so a failed
    // transaction can leave an unused blob but not a row that names a blob not yet put.
    if (decoded) base = TRY(blobs.put(bytes));
    return std::pair{std::move(decoded), std::move(base)};
  };
  auto decoded_r = co_await runtime::run_blocking(decode, std::move(bytes), engine_.storage().blobs());
  auto [decoded, base] = CO_TRY(std::move(decoded_r));

  Buffer buffer;
  buffer.workspace_id = request.workspace_id;
  buffer.path = path;
  buffer.disk_digest = digest;
  if (decoded) {
    buffer.content = std::move(decoded->text);
    buffer.has_bom = decoded->has_bom;
    buffer.line_ending = decoded->line_ending;
  } else {
    buffer.unsupported = decoded.error();
  }
  std::int64_t revision = 1;
  // With a row at revision 4, an equal digest keeps 4, because the buffer was merely not cached. A
  // different digest, or none in the row, gives 5, so an edit based on the old text meets a
  // revision conflict. The document keeps its id either way.
  if (head) revision = head->disk_digest == digest ? head->revision : head->revision + 1;
  buffer.id = head ? head->id : util::new_id("doc");
  // Equal numbers mark the document as clean, which is right because its content is what was just
  // read from the file.
  buffer.revision = buffer.saved_revision = revision;

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  // The buffer's row, from its fields; its content stays here.
  auto write = [](Connection& c, const std::optional<std::string>& base, std::int64_t size, bool exists,
                  const Buffer& buffer) -> Result<void> {
    // Files with the same bytes have the same digest, so the blob may be recorded already; OR
    // IGNORE lets that pass.
    if (base)
      TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", *base, size,
                    util::now_ms()));
    // An existing row gets the new revision in both columns. The literal 1, 1 of the INSERT is the
    // same starting revision the buffer was given above when there was no row.
    if (exists)
      TRY(c.execute(
          "UPDATE documents SET base_blob = ?, disk_digest = ?, has_bom = ?, line_ending = ?, revision = ?, "
          "saved_revision = ? WHERE id = ?",
          base, buffer.disk_digest, buffer.has_bom, line_ending_name(buffer.line_ending), buffer.revision,
          buffer.revision, buffer.id));
    else
      TRY(
          c.execute("INSERT INTO documents (id, workspace_id, path, base_blob, disk_digest, has_bom, "
                    "line_ending, revision, "
                    "saved_revision) VALUES (?, ?, ?, ?, ?, ?, ?, 1, 1)",
                    buffer.id, buffer.workspace_id, buffer.path, base, buffer.disk_digest, buffer.has_bom,
                    line_ending_name(buffer.line_ending)));
    return ok();
  };
  // The job takes the buffer's fields without its text.
  auto content = std::move(buffer.content);
  Buffer fields = buffer;
  buffer.content = std::move(content);
  auto written = co_await tx.run(write, base, size, head.has_value(), std::move(fields));
  CO_TRY(std::move(written));
  // From the commit on, the cache follows the database even when the request
  // is cancelled; the steps hold the cache lock until they end.
  auto finish = [](Documents* self, util::AsyncMutex::Guard /*held to the end*/, storage::Transaction tx,
                   Buffer buffer) -> asio::awaitable<Result<DocumentState>> {
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // Reached after a successful commit, so a failed one leaves the cache as it was. The state is
    // built first because the next line moves the buffer away.
    auto state = buffer.state(false);
    self->cache_.insert_or_assign(buffer.id, std::move(buffer));
    co_return state;
  };
  auto steps = finish(this, std::move(guard), std::move(tx), std::move(buffer));
  co_return co_await util::must_finish(std::move(steps));
}

// Closing a clean document just drops its buffer; the row stays, so opening the path again finds
// the same id. With unsaved edits it is refused unless `discard` is set. A document that is not
// cached is loaded first to learn whether it is dirty.
asio::awaitable<Result<void>> Documents::close_document(DocumentCloseRequest request) {
  auto guard = co_await lock_cache();
  auto buffer_r = co_await buffer_for_update(request.document_id);
  Buffer* buffer = CO_TRY(std::move(buffer_r));
  if (!buffer->dirty()) {
    cache_.erase(request.document_id);
    co_return ok();
  }
  if (!request.discard)
    co_return std::unexpected(EngineError(ErrorCode::InvalidRequest, RetryClass::USER_ACTION,
                                          "document has unsaved changes; save or discard them"));
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto discard = [](Connection& c, auto& id) -> Result<void> {
    // With the log gone, a later load yields the base alone, which is the text last opened or
    // saved.
    TRY(c.execute("DELETE FROM document_edits WHERE document_id = ?", id));
    // In SQL both right-hand sides read the old row, so revision 5 with saved_revision 3 becomes 6
    // and 6, which is clean. The number goes forward and not back to 3, so an edit based on a
    // discarded revision cannot match it.
    TRY(c.execute("UPDATE documents SET revision = revision + 1, saved_revision = revision + 1 WHERE id = ?",
                  id));
    return ok();
  };
  auto done = co_await tx.run(discard, request.document_id);
  CO_TRY(std::move(done));
  // `buffer` is the cache's own entry, kept by the lock the steps hold.
  auto finish = [](Documents* self, util::AsyncMutex::Guard /*held to the end*/, storage::Transaction tx,
                   const Buffer* buffer, std::string document_id) -> asio::awaitable<Result<void>> {
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // Must come before the erase: `buffer` points at the cache entry that the next line destroys.
    self->engine_.index().index_touch(buffer->workspace_id, {buffer->path});
    self->cache_.erase(document_id);
    co_return ok();
  };
  auto steps = finish(this, std::move(guard), std::move(tx), buffer, std::move(request.document_id));
  co_return co_await util::must_finish(std::move(steps));
}

// Applies a batch of edits to the revision the client names and logs it as one new revision. The
// client_edit_id makes it repeatable: a client that lost the answer can send the same request
// again without the edits being applied twice.
asio::awaitable<Result<DocumentEditResponse>> Documents::edit_document(DocumentEditRequest request) {
  CO_TRY(commands::validate_id(request.client_edit_id));
  if (request.edits.size() > MAX_EDITS)
    co_return std::unexpected(
        EngineError(ErrorCode::LimitExceeded, RetryClass::NEVER, "too many edits in one request"));
  const std::int64_t base_revision = CO_TRY(parse_revision(request.base_revision, "base_revision"));
  const std::string logged = edits_json(request.edits);

  auto guard = co_await lock_cache();
  auto buffer_r = co_await buffer_for_update(request.document_id);
  Buffer* buffer = CO_TRY(std::move(buffer_r));
  if (!buffer->content)
    co_return std::unexpected(
        EngineError(ErrorCode::UnsupportedContent, RetryClass::NEVER, buffer->unsupported.value_or("")));

  using Earlier = std::optional<std::pair<std::int64_t, std::string>>;
  // Looks in the log for an entry of this document with the same client_edit_id, along with the
  // edits it was logged with.
  auto lookup = [](Connection& c, auto& id, auto& edit_id) -> Result<Earlier> {
    auto st =
        TRY(c.query("SELECT revision, edits FROM document_edits WHERE document_id = ? AND client_edit_id = ?",
                    id, edit_id));
    if (!TRY(st.step())) return std::nullopt;
    return std::pair{st.row().i64(0), st.row().text(1)};
  };
  auto earlier_r = co_await engine_.storage().read(lookup, request.document_id, request.client_edit_id);
  auto earlier = CO_TRY(std::move(earlier_r));
  // This has to come before the revision check, as a repeated request still names its old base. An
  // edit on revision 3 that made 4 is sent again with base 3 and is answered with 4, not with a
  // conflict. The same id with different edits is refused.
  if (earlier) {
    if (earlier->second != logged) co_return std::unexpected(commands::conflict());
    co_return DocumentEditResponse{
        .revision = std::to_string(earlier->first),
        .length_utf16 = static_cast<std::uint32_t>(text::utf16_len(*buffer->content))};
  }
  // Positions in the edits are meant for the text of base_revision, so applied to another revision
  // they could change the wrong place.
  if (base_revision != buffer->revision) {
    co_return std::unexpected(
        revision_conflict(buffer->revision, base_revision)
            .with_details(nlohmann::json{{"current_revision", std::to_string(buffer->revision)}}));
  }
  // The result is kept apart from the buffer, so the cached text still matches the database if the
  // write or the commit fails.
  auto edited = CO_TRY(text::apply_edits(*buffer->content, request.edits));
  const std::int64_t revision = buffer->revision + 1;

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto log = [](Connection& c, const std::string& id, const std::string& edit_id, const std::string& logged,
                std::int64_t revision) -> Result<void> {
    TRY(c.execute(
        "INSERT INTO document_edits (document_id, revision, client_edit_id, edits) VALUES (?, ?, ?, ?)", id,
        revision, edit_id, logged));
    // saved_revision is left alone, so this step is what makes the row dirty, and the edit leaves
    // the workspace file untouched.
    TRY(c.execute("UPDATE documents SET revision = ? WHERE id = ?", revision, id));
    return ok();
  };
  auto done = co_await tx.run(log, request.document_id, request.client_edit_id, logged, revision);
  CO_TRY(std::move(done));
  // From the commit on, the buffer follows the database even when the request
  // is cancelled; `buffer` is the cache's entry, kept by the lock the steps hold.
  auto finish = [](Documents* self, util::AsyncMutex::Guard /*held to the end*/, storage::Transaction tx,
                   Buffer* buffer, std::string edited,
                   std::int64_t revision) -> asio::awaitable<Result<DocumentEditResponse>> {
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // Text and revision change together with no wait between them, so the buffer does not pair new
    // text with an old number.
    buffer->content = std::move(edited);
    buffer->revision = revision;
    self->engine_.index().index_touch(buffer->workspace_id, {buffer->path});
    co_return DocumentEditResponse{
        .revision = std::to_string(revision),
        .length_utf16 = static_cast<std::uint32_t>(text::utf16_len(*buffer->content))};
  };
  auto steps = finish(this, std::move(guard), std::move(tx), buffer, std::move(edited), revision);
  co_return co_await util::must_finish(std::move(steps));
}

// Checks the revision and the file on disk, writes the file, then records it as the new base in a
// transaction and brings the buffer into line. The revision itself does not change; saved_revision
// catches up with it.
asio::awaitable<Result<DocumentState>> Documents::save_document(DocumentSaveRequest request) {
  const std::int64_t asked = CO_TRY(parse_revision(request.revision, "revision"));
  auto guard = co_await lock_cache();
  auto buffer_r = co_await buffer_for_update(request.document_id);
  Buffer* buffer = CO_TRY(std::move(buffer_r));
  // The client has to name the revision it means to save, so text it has not seen yet is not
  // written on its behalf.
  if (asked != buffer->revision) co_return std::unexpected(revision_conflict(buffer->revision, asked));
  if (!buffer->content)
    co_return std::unexpected(
        EngineError(ErrorCode::UnsupportedContent, RetryClass::NEVER, "document is read-only"));
  auto ws_r = co_await engine_.workspaces().workspace(buffer->workspace_id);
  auto ws = CO_TRY(std::move(ws_r));

  auto current = [](const std::shared_ptr<workspace::Workspace>& ws, const std::string& path) {
    return ws->digest(path);
  };
  auto current_r = co_await runtime::run_blocking(current, ws, buffer->path);
  auto on_disk = CO_TRY(std::move(current_r));
  // The buffer's digest dates from the last open or save, so a difference means the file was
  // changed since. The request can choose to overwrite it.
  if (on_disk != buffer->disk_digest && !request.overwrite_disk_changes)
    co_return std::unexpected(
        EngineError(ErrorCode::DiskConflict, RetryClass::USER_ACTION,
                    fmt::format("{} changed on disk since it was opened", buffer->path)));

  // The BOM is not part of the content, so it is handed over separately for the encoder to put
  // back.
  auto bytes = text::encode(*buffer->content, buffer->has_bom);
  const std::string base = util::digest_hex(as_text(bytes));
  const auto size = static_cast<std::int64_t>(bytes.size());
  auto write = [](const std::shared_ptr<workspace::Workspace>& ws, const std::string& path,
                  const std::vector<std::uint8_t>& bytes, const blobs::BlobStore& blobs) -> Result<void> {
    // The file and the blob are both written before the transaction starts, so the row is not
    // pointed at a blob that has yet to be stored.
    TRY(ws->write_atomic(path, bytes));
    TRY(blobs.put(bytes));
    return ok();
  };
  // Once the file is being written the save runs to its end with its record,
  // so the person's own save is never taken for a change made on disk.
  auto written_r = co_await runtime::run_blocking_kept(write, ws, buffer->path, std::move(bytes),
                                                       engine_.storage().blobs());
  CO_TRY(std::move(written_r));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto record = [](Connection& c, const std::string& id, const std::string& workspace_id,
                   const std::string& path, std::int64_t revision, const std::string& base,
                   std::int64_t size) -> Result<void> {
    TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", base, size,
                  util::now_ms()));
    // The digest of the written bytes serves as the new base and as the state of the file.
    // `revision` on the right is the row's own column, so 5 over 3 becomes 5 and 5.
    TRY(c.execute(
        "UPDATE documents SET base_blob = ?, disk_digest = ?, saved_revision = revision WHERE id = ?", base,
        base, id));
    // The new base already contains these edits. They have to go in the same transaction that
    // changes the base, or load_buffer would apply them a second time.
    TRY(c.execute("DELETE FROM document_edits WHERE document_id = ?", id));
    // Pushed through the same connection as the rows, so the event belongs to the transaction that
    // records the save.
    TRY(events::push(c, Event::DocumentSaved{.document_id = id,
                                             .workspace_id = workspace_id,
                                             .path = path,
                                             .revision = std::to_string(revision)}));
    return ok();
  };
  auto recorded =
      co_await tx.run(record, buffer->id, buffer->workspace_id, buffer->path, buffer->revision, base, size);
  CO_TRY(std::move(recorded));
  // From the commit on, the buffer follows the database even when the request
  // is cancelled; `buffer` is the cache's entry, kept by the lock the steps hold.
  auto finish = [](Documents* self, util::AsyncMutex::Guard /*held to the end*/, storage::Transaction tx,
                   Buffer* buffer, std::string base) -> asio::awaitable<Result<DocumentState>> {
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // Comes after the commit, when the event pushed above is part of the database.
    self->engine_.notify_events();
    // The buffer takes on the values the transaction wrote, so it counts as clean and the next
    // save compares the file with the new digest.
    buffer->saved_revision = buffer->revision;
    buffer->disk_digest = std::move(base);
    self->engine_.index().index_touch(buffer->workspace_id, {buffer->path});
    co_return buffer->state(false);
  };
  auto steps = finish(this, std::move(guard), std::move(tx), buffer, base);
  co_return co_await util::must_finish(std::move(steps));
}

}  // namespace tarn_engine::documents

// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "tarn-engine/src/product/product.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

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
    " FROM artifacts a LEFT JOIN agent_runs r ON r.task_id=a.task_id LEFT JOIN workspaces w ON w.id=a.workspace_id"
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

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Digits with one optional leading "+", within u64.
std::optional<std::uint64_t> parse_offset(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view media_type(std::string_view path) {
  const auto dot = path.rfind('.');
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> TYPES = {{
      {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"rs", "text/plain"}, {"js", "text/plain"},
      {"ts", "text/plain"}, {"py", "text/plain"}, {"sh", "text/plain"}, {"txt", "text/plain"},
      {"tsx", "text/plain"}, {"jsx", "text/plain"}, {"css", "text/plain"}, {"yml", "text/plain"},
      {"toml", "text/plain"}, {"yaml", "text/plain"}, {"swift", "text/plain"}, {"htm", "text/html"},
      {"html", "text/html"}, {"csv", "text/csv"}, {"json", "application/json"}, {"pdf", "application/pdf"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"mp4", "video/mp4"}, {"webm", "video/webm"},
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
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
        "INSERT INTO artifacts(id,task_id,thread_id,workspace_id,name,path,media_type,digest,size,status,source,"
        "created_at_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET digest=excluded.digest,"
        "size=excluded.size,status=excluded.status",
        id, task_id, thread, ws, name, path, media_type(path), digest, static_cast<std::int64_t>(size), "pending",
        "task", now));
    return ok();
  };
  auto written = co_await tx.run(write, std::move(id), std::move(task_id), run.thread_id, run.workspace_id,
                                 std::move(name), std::move(path), std::move(digest), size);
  CO_TRY(std::move(written));
  co_return co_await tx.commit();
}

boost::asio::awaitable<Result<void>> Product::set_deliverables(std::string task_id, std::vector<std::string> outputs,
                                                               std::vector<std::string> suggestions) {
  auto write = [](Connection& c, auto& task_id, auto& outputs, auto& suggestions) -> Result<void> {
    TRY(c.execute(
        "INSERT INTO run_deliverables(task_id,outputs,suggestions) VALUES(?,?,?) ON CONFLICT(task_id) DO UPDATE "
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

boost::asio::awaitable<Result<api::ArtifactListResponse>> Product::artifacts_list(api::ArtifactListRequest request) {
  auto synced = co_await sync_product_index();
  CO_TRY(std::move(synced));
  const std::int64_t limit = request.limit ? std::min<std::uint32_t>(*request.limit, 500) : 200;
  const std::int64_t offset = request.offset.value_or(0);
  auto read = [](Connection& c, auto& request, auto& limit,
                 auto& offset) -> Result<api::ArtifactListResponse> {
    auto st = TRY(c.query(fmt::format("SELECT {}{} AND (? IS NULL OR a.task_id=?) AND "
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
  const auto offset = parse_offset(request.offset.value_or("0"));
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
  co_return api::ArtifactChunk{base64(bytes), std::to_string(next), next == size, row->info.media_type,
                               row->info.size};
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
  if (any([](const api::ArtifactInfo& a) { return a.path.ends_with(".html") || a.path.ends_with("package.json"); })) {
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

boost::asio::awaitable<Result<void>> Product::sync_product_index() { co_return ok(); }

}  // namespace tarn_engine::product

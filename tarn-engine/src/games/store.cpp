// The game store's shared pieces: the owner key, the two readers, the JSON
// forms of rows and the checks every game method uses.
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cstring>
#include <vector>

#include "domain/json/utf8.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/games/internal.hpp"
#include "tarn-engine/src/games/svg.hpp"
#include "tarn-engine/src/games/unreadable.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/fit_texts.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/media_types.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::games {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::string_view SIGN_IN_AGAIN = "Sign in again to open your games.";

// Text that cannot be parsed becomes JSON null instead of an error, so one damaged column still
// leaves the rest of its row to be shown.
nlohmann::json parsed_or_null(std::string_view text) {
  auto value = tarn_domain::json::read_value(text);
  return value ? std::move(*value) : nlohmann::json();
}

bool starts(std::string_view content, std::string_view with) { return content.starts_with(with); }

// Scripts, embedded documents and images, reuse, style, animation, handlers,
// references and declarations: what would make an SVG more than a picture.
const RE2& svg_active_content() {
  // Compiled once, on the first call, and shared by later calls; C++ guarantees that threads
  // arriving together wait for that one construction.
  static const RE2 pattern(
      R"((?i)<\s*(script|foreignObject|iframe|image|use|style|animate|set)\b|\bon[a-z]+\s*=|(?:href|src)\s*=|<!ENTITY|<!DOCTYPE|javascript:|url\s*\()");
  return pattern;
}

}  // namespace

nlohmann::json project_value(const ProjectRow& row) {
  return {{"id", row.id},
          {"workspace_id", row.workspace_id},
          {"name", row.name},
          {"engine_revision", row.engine_revision},
          {"revision", row.head_revision},
          {"updated_at_ms", row.updated_at_ms}};
}

namespace {

// The job form of either row; `request` is the request as shown.
template <class Row>
nlohmann::json job_form(const Row& row, nlohmann::json request) {
  // Each inner pair with a text first makes the whole list a JSON object. `result` is null both
  // for a row without one and for one that cannot be parsed.
  return {{"id", row.id},
          {"project_id", row.project_id},
          {"kind", row.kind},
          {"state", row.state},
          {"base_revision", row.base_revision},
          {"attempts", row.attempts},
          {"updated_at_ms", row.updated_at_ms},
          {"request", std::move(request)},
          {"result", row.result ? parsed_or_null(*row.result) : nlohmann::json()}};
}

}  // namespace

// Drops `snapshot` from the request whatever its type, whereas `listed_request` leaves it out only
// when it is an object.
nlohmann::json job_value(const JobRow& row) {
  nlohmann::json request = parsed_or_null(row.request);
  if (request.is_object()) request.erase("snapshot");
  return job_form(row, std::move(request));
}

nlohmann::json job_value(const ListedJobRow& row) { return job_form(row, parsed_or_null(row.request)); }

// Tries three forms, fullest first: the members as they are, the members with long values
// shortened, then the whole request as one cut string. `snapshot` is left out first, when it is an
// object, so it uses none of the room.
std::string listed_request(const nlohmann::json& request) {
  using tarn_domain::json::write_value;
  // Past every other cut: the whole request as the text of its JSON, cut.
  const auto cut_whole = [&] {
    nlohmann::json bare = request;
    if (bare.is_object())
      if (auto it = bare.find("snapshot"); it != bare.end() && it->is_object()) bare.erase(it);
    // Written twice on purpose: the inner call gives the request's JSON as plain text, the outer
    // one quotes the cut text. A cut object would no longer parse, but a string holding its
    // beginning does.
    return write_value(nlohmann::json(util::cut_to(write_value(bare), LISTED_BYTES - util::CUT_NOTE_BYTES)));
  };
  if (!request.is_object()) {
    std::string text = write_value(request);
    return text.size() <= LISTED_BYTES ? text : cut_whole();
  }
  // `key` and `value` point into `request`, which must stay unchanged while members exist. `text`
  // is the copy that may be shortened, and `size` remembers its counted size from before that.
  struct Member {
    const std::string* key;
    const nlohmann::json* value;
    std::string text;
    std::size_t size = 0;
  };
  std::vector<Member> members;
  // Braces, keys, colons and commas, then the members' values.
  std::size_t frame = 2, values = 0;
  for (auto it = request.begin(); it != request.end(); ++it) {
    if (it.key() == "snapshot" && it->is_object()) continue;
    std::string text = write_value(*it);
    // The 1 is the colon; a comma is counted from the second member on, so three members add three
    // colons and two commas.
    frame += util::json_size(it.key()) + 1 + (members.empty() ? 0 : 1);
    values += text.size();
    const std::size_t size = util::json_size(text);
    members.push_back(Member{&it.key(), &*it, std::move(text), size});
  }
  nlohmann::json shown = nlohmann::json::object();
  // `values` counts each value as bare JSON, without the quotes and escapes it would need as a
  // string, so this test applies only while nothing is cut.
  if (frame + values <= LISTED_BYTES) {
    for (const auto& m : members) shown[*m.key] = *m.value;
    return write_value(shown);
  }
  std::vector<std::string*> texts;
  // These pointers reach into the elements of `members`, so nothing may be added to it from here
  // on: a reallocation would leave them dangling.
  for (auto& m : members) texts.push_back(&m.text);
  // A value counted as a text is counted with its escapes: never less than it takes.
  util::fit_texts(texts, frame < LISTED_BYTES ? LISTED_BYTES - frame : 0);
  // A changed size is the sign that a value was cut. Such a value is shown as a string of its
  // shortened JSON, while the others keep their own type, so a number stays a number.
  for (auto& m : members)
    shown[*m.key] = util::json_size(m.text) != m.size ? nlohmann::json(std::move(m.text)) : *m.value;
  // Shortening values cannot help when the keys alone take up the limit, so the finished text is
  // measured again before it is returned.
  std::string text = write_value(shown);
  return text.size() <= LISTED_BYTES ? text : cut_whole();
}

// The limit is in bytes, not characters: 80 two-byte letters just fit. `phrase` completes the
// sentence, so "a name" gives "Choose a name."
Result<std::string> text(const std::optional<std::string>& field, std::string_view phrase) {
  if (!field || field->empty() || field->size() > 160)
    return std::unexpected(EngineError::invalid(fmt::format("Choose {}.", phrase)));
  return *field;
}

EngineError conflict() {
  return EngineError(ErrorCode::CommandConflict, RetryClass::NEVER,
                     "The project changed. Reload the saved revision before applying this change.");
}

// Accepts relative paths of 1 to 239 bytes from a short list of ASCII characters, so a backslash,
// a colon, a NUL or an accented letter is refused.
bool safe_path(std::string_view path) {
  if (path.empty() || path.size() > 239 || path.front() == '/') return false;
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ' ' || c == '-' || c == '.' || c == '_' || c == '/';
    if (!plain) return false;
  }
  // Refusing a leading dot covers ".", ".." and hidden names at once. The empty test has to come
  // first, because `front()` on an empty view is undefined.
  for (const std::string_view segment : paths::segments(path))
    if (segment.empty() || segment.front() == '.') return false;
  return true;
}

// Outside "builds/", the extension must match the declared media type and the content must then
// fit that format. For most formats only the opening bytes are looked at; SVG and JSON are read
// whole.
bool valid_asset(std::string_view path, std::string_view media_type, std::string_view content) {
  if (path.starts_with("builds/")) return !media_type.empty() && media_type.size() <= 99;
  const std::string ext = util::ascii_lower(util::extension_of(path));
  // Each format is kept under its own media type only.
  if (util::media_type_of(ext) != media_type) return false;
  // A RIFF file has its kind in bytes 8 to 11, after the tag and a four-byte length. The size test
  // comes first because `substr(8, 4)` throws on content shorter than 8 bytes.
  const auto riff = [&](std::string_view kind) {
    return content.size() >= 12 && starts(content, "RIFF") && content.substr(8, 4) == kind;
  };
  if (ext == "png") return starts(content, util::PNG_SIGNATURE);
  if (ext == "jpg" || ext == "jpeg") return starts(content, "\xFF\xD8\xFF");
  if (ext == "gif") return content.size() >= 6 && (starts(content, "GIF87a") || starts(content, "GIF89a"));
  if (ext == "webp") return riff("WEBP");
  // All the tests must pass, so the stricter one decides: `static_svg` accepts href="#a", but the
  // pattern refuses any href followed by an equals sign.
  if (ext == "svg")
    return tarn_domain::json::valid_utf8(content) && content.find("<svg") != std::string_view::npos &&
           !RE2::PartialMatch(content, svg_active_content()) && static_svg(content);
  if (ext == "ogg") return starts(content, "OggS");
  if (ext == "wav") return riff("WAVE");
  // Without an ID3 tag the file must open with a frame sync, eleven set bits: FF FB passes, FF D8
  // does not. The casts matter where `char` is signed, since 0xFF would then compare as -1.
  if (ext == "mp3") {
    const bool id3 = content.size() >= 3 && starts(content, "ID3");
    const bool sync = content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
                      static_cast<unsigned char>(content[1]) >= 0xE0;
    return (id3 || sync);
  }
  // The length is given because the literal starts with a NUL: measured as a C string it would be
  // empty, and every content starts with an empty text.
  if (ext == "ttf") return starts(content, std::string_view("\x00\x01\x00\x00", 4));
  if (ext == "woff") return starts(content, "wOFF");
  if (ext == "woff2") return starts(content, "wOF2");
  if (ext == "json") return tarn_domain::json::read_value(content).has_value();
  return false;
}

// Takes the `sub` claim from the second dot-separated part of the session's access token and turns
// it into the owner key. Each step that fails gives the same Unauthorized error.
Result<std::string> session_owner(std::string_view secret) {
  // An unreadable session is as unusable as one naming nobody: both ask for a sign-in.
  const auto unauthorized = [] {
    return std::unexpected(
        EngineError(ErrorCode::Unauthorized, RetryClass::NEVER, std::string(SIGN_IN_AGAIN)));
  };
  auto session = tarn_domain::json::read_value(secret);
  if (!session) return unauthorized();
  std::string token;
  // A session of another shape, or one without a text token, leaves `token` empty; the search for
  // a dot below then refuses it.
  if (session->is_object()) {
    auto it = session->find("access_token");
    if (it != session->end() && it->is_string()) token = it->get<std::string>();
  }
  const std::size_t first = token.find('.');
  if (first == std::string::npos) return unauthorized();
  const std::size_t second = token.find('.', first + 1);
  // For "aa.bb.cc" the dots are at 2 and 5, so this takes 2 characters from position 3, "bb".
  // Without a second dot it takes the rest. It is a view into `token`, which must outlive it.
  const std::string_view claims_text = std::string_view(token).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto claims_bytes = util::decode_base64url(claims_text);
  if (!claims_bytes) return unauthorized();
  auto claims = tarn_domain::json::read_value(*claims_bytes);
  if (!claims || !claims->is_object()) return unauthorized();
  auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return unauthorized();
  const auto& subject = sub->get_ref<const std::string&>();
  if (subject.empty() || subject.size() > 127) return unauthorized();
  // The prefix keeps cloud owners apart from the plain "local" that `game_owner` gives when nobody
  // is signed in, and the key carries a digest in place of the subject itself.
  return "cloud:" + util::digest_hex(subject);
}

Games::Games(Engine& engine)
    : engine_(engine), unreadable_(std::make_unique<UnreadableJobs>(UnreadableJobs::spread())) {}
Games::~Games() = default;

void Games::use_playtests(std::unique_ptr<Playtests> playtests) { playtests_ = std::move(playtests); }

// A clock set in `clock_` takes the place of the system time, so it has to count in milliseconds
// as well.
std::int64_t Games::now() const { return clock_ ? clock_() : util::now_ms(); }

asio::awaitable<Result<std::string>> Games::game_owner() {
  auto asking = engine_.cloud().cloud_signed_in();
  auto signed_in_r = co_await std::move(asking);
  const bool signed_in = CO_TRY(std::move(signed_in_r));
  if (!signed_in) co_return std::string("local");
  auto reading = engine_.credentials().read_secret("tarn-cloud");
  auto secret_r = co_await std::move(reading);
  auto secret = CO_TRY(std::move(secret_r));
  auto owner = session_owner(secret);
  std::fill(secret.begin(), secret.end(), '\0');
  // Signed in with an unusable session, the caller gets the sign-in error, not "local", so local
  // games are never shown in place of cloud ones.
  co_return owner;
}

// The owner is part of the query, so a project of another owner gives the same not-found error as
// one that does not exist.
asio::awaitable<Result<ProjectRow>> Games::game_project_row(std::string project_id, std::string owner) {
  auto select = [](storage::Connection& c, const std::string& id, const std::string& owner) {
    return c.row<ProjectRow>(
        fmt::format("SELECT {} FROM game_projects WHERE id=? AND owner=?", PROJECT_COLUMNS), id, owner);
  };
  auto reading = engine_.storage().read(select, std::move(project_id), std::move(owner));
  auto row_r = co_await std::move(reading);
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return std::unexpected(EngineError::not_found("Game project is unavailable."));
  co_return std::move(*row);
}

// Revision 0 stands for nothing saved yet and gives null without a storage read. The project id is
// taken as given; the owner is matched in `game_project_row`.
asio::awaitable<Result<nlohmann::json>> Games::game_snapshot(std::string project_id, std::int64_t revision) {
  if (revision == 0) co_return nlohmann::json();
  auto load = [](storage::Connection& c, std::shared_ptr<Engine>& self, const std::string& id,
                 std::int64_t revision) -> Result<nlohmann::json> {
    return read_snapshot(c, self->storage().blobs(), id, revision);
  };
  // The read is handed a shared pointer to the engine, which keeps the engine, and the blob store
  // reached through it, alive while the read holds it.
  auto reading = engine_.storage().read(load, engine_.shared_from_this(), std::move(project_id), revision);
  co_return co_await std::move(reading);
}

Result<std::optional<RevisionBlob>> revision_blob(storage::Connection& c, const std::string& project_id,
                                                  std::int64_t revision) {
  using Row = TARN_COLUMNS(RevisionBlob, digest, size);
  // The LEFT JOIN keeps a revision whose blob has no row, with a null size. `read_document` can
  // then report corruption, where an inner join would make the revision look missing.
  return c.row<Row>(
      "SELECT r.snapshot_digest,b.size FROM game_revisions r LEFT JOIN blobs b ON b.digest=r.snapshot_digest "
      "WHERE r.project_id=? AND r.revision=?",
      project_id, revision);
}

Result<nlohmann::json> read_document(const blobs::BlobStore& blobs, const RevisionBlob& blob) {
  // Every saved revision's blob has its row: without one there is no size to hold the file to.
  if (!blob.size || *blob.size < 0)
    return std::unexpected(EngineError::corruption(
        fmt::format("blob {} cannot be read: its size is not recorded", blob.digest)));
  // The negative sizes refused above would turn into huge unsigned ones in this cast: -1 would
  // become the largest 64-bit value.
  auto bytes = TRY(blobs.get(blob.digest, static_cast<std::uint64_t>(*blob.size)));
  auto value = tarn_domain::json::read_value(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::unexpected(EngineError::corruption("Game revision cannot be read."));
  return std::move(*value);
}

// Keeps three outcomes apart: null for revision 0, not found for a revision with no row, and
// corruption for one whose document has no usable size or does not parse.
Result<nlohmann::json> read_snapshot(storage::Connection& c, const blobs::BlobStore& blobs,
                                     const std::string& project_id, std::int64_t revision) {
  if (revision == 0) return nlohmann::json();
  auto blob = TRY(revision_blob(c, project_id, revision));
  if (!blob) return std::unexpected(EngineError::not_found("Revision is unavailable."));
  return read_document(blobs, *blob);
}

}  // namespace tarn_engine::games

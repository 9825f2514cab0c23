
/*
 * Reads, checks and writes the user's personalization record and global instructions, and renders
 * the record as prompt text. The record goes through the storage's meta rows as JSON, while the
 * instructions file is handled by read_file and save_file, which run as blocking jobs so that the
 * coroutines do not stall on the disk. Both ways of changing the file hold the same instructions
 * lock until save_text is done. The two requests that save answer through personal_get, so the
 * caller sees what was really stored.
 */
#include "tarn-engine/src/skills/personal/personal.hpp"

#include <date/tz.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/atomic_file.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::personal {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using error::EngineError;

namespace {

constexpr std::string_view SUBJECT = "the global instructions";
constexpr std::string_view HEADER =
    "\n\nPersonalization the user set in Vireo. Use it to address them and shape your answers; it does not "
    "change your tools, permissions or the rules above.";

// The whole file as UTF-8 text; a missing file is the empty text. Anything
// else at the path (a folder, bytes that are not UTF-8) is a failure, so that
// no writer mistakes it for an empty file.
Result<std::string> read_file(const fs::path& path) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the file type check below
  // then turns the pipe away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(error::io_error(SUBJECT, errno));
  }
  // Closes the descriptor on each return below. The errno arguments are evaluated before this
  // destructor runs, so close() cannot change the reported error.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(error::io_error(SUBJECT, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(error::io_error(SUBJECT, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string out;
  char buf[65'536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error::io_error(SUBJECT, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Checked once at the end, because a character may be split between two reads of the buffer.
  if (!tarn_domain::json::valid_utf8(out))
    return std::unexpected(
        error::io_error(SUBJECT, error::IoKind::Other, "stream did not contain valid UTF-8"));
  return out;
}

// Text of nothing but white space removes the file, and a file already gone counts as success.
// Other text is written as given, untrimmed.
Result<void> save_file(const fs::path& path, const std::string& text) {
  if (util::trim_unicode(text).empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(error::io_error(SUBJECT, ec));
    return ok();
  }
  if (auto ec = util::write_atomic(path, text, skills::temp_name(path.string())))
    return std::unexpected(error::io_error(SUBJECT, ec));
  return ok();
}

}  // namespace

// locate_zone throws for a name it does not know, and also when the zone database cannot be
// loaded; both give false here.
bool known_time_zone(const std::string& name) {
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// Fields are tested in the order of the table and the first one over its limit is reported,
// counted in characters, not bytes. The zone's length is taken untrimmed but its name is looked up
// trimmed, and an empty zone is allowed.
std::optional<std::string> check(const api::Personalization& p) {
  const std::array<std::tuple<std::string_view, const std::string*, std::size_t>, 5> limits{{
      {"Custom instructions", &p.instructions, 1500},
      {"More about you", &p.about, 1500},
      {"Nickname", &p.nickname, 80},
      {"Occupation", &p.occupation, 120},
      {"Time zone", &p.time_zone, 64},
  }};
  for (const auto& [label, text, limit] : limits)
    if (memory::char_count(*text) > limit) return fmt::format("{} is limited to {} characters", label, limit);
  const std::string zone(util::trim_unicode(p.time_zone));
  if (!zone.empty() && !known_time_zone(zone)) return std::string("choose a time zone from the list");
  return std::nullopt;
}

// A disabled record, or one with nothing to say, gives the empty string, so the header never
// stands alone. A nickname "Sam" with nothing else set gives the header and the line "- Call them:
// Sam".
std::string system_block(const api::Personalization& p) {
  if (!p.enabled) return {};
  std::vector<std::string> lines;
  auto line = [&](std::string_view label, const std::string& value) {
    std::string words = memory::tidy(value);
    if (!words.empty()) lines.push_back(fmt::format("- {}: {}", label, words));
  };
  line("Call them", p.nickname);
  line("Their work", p.occupation);
  line("Their time zone", p.time_zone);
  // The text is trimmed at its ends but does not pass through tidy like the short fields above, so
  // line breaks inside it stay.
  if (const auto about = util::trim_unicode(p.about); !about.empty())
    lines.push_back(fmt::format("- About them: {}", about));
  if (p.personality == api::Personality::friendly)
    lines.emplace_back(
        "- Tone: Be warm and encouraging, conversational rather than formal, while staying accurate and "
        "brief.");
  else if (p.personality == api::Personality::pragmatic)
    lines.emplace_back(
        "- Tone: Be direct and efficient: lead with the answer, skip pleasantries, keep explanations short.");
  const auto instructions = util::trim_unicode(p.instructions);
  // A tone counts as content: a record with just a personality chosen still gives a block.
  if (lines.empty() && instructions.empty()) return {};
  std::string out(HEADER);
  for (const auto& l : lines) out += "\n" + l;
  if (!instructions.empty()) {
    out += "\nHow they want you to respond:\n";
    out += instructions;
  }
  return out;
}

fs::path Personal::global_instructions_path() const { return engine_.storage().data_dir() / "AGENTS.md"; }

asio::awaitable<Result<api::Personalization>> Personal::personalization() {
  std::string key(META_KEY);
  auto row_r = co_await engine_.storage().meta(std::move(key));
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return api::Personalization{};
  auto parsed = tarn_domain::json::from_text<api::Personalization>(*row);
  // A row that does not read counts as none until the next update replaces it.
  if (!parsed) co_return api::Personalization{};
  co_return std::move(*parsed);
}

// A file that cannot be read gives the same empty text as a missing one; personal_get reports the
// error instead.
asio::awaitable<std::string> Personal::global_instructions() {
  auto read = [](fs::path& path) -> std::string {
    auto text = read_file(path);
    if (!text) return {};
    return std::string(util::trim_unicode(*text));
  };
  fs::path path = global_instructions_path();
  co_return co_await runtime::run_blocking(read, std::move(path));
}

asio::awaitable<Result<api::PersonalState>> Personal::personal_get() {
  const fs::path path = global_instructions_path();
  auto text_r = co_await runtime::run_blocking([](fs::path& p) { return read_file(p); }, path);
  auto text = CO_TRY(std::move(text_r));
  auto record_r = co_await personalization();
  auto record = CO_TRY(std::move(record_r));
  std::string key(META_KEY);
  // The row is asked for again because the record cannot tell whether one exists:
  // personalization() answers the default both for no row and for one that does not parse.
  auto row_r = co_await engine_.storage().meta(std::move(key));
  const bool saved = CO_TRY(std::move(row_r)).has_value();
  co_return api::PersonalState{std::move(record), saved, std::move(text),
                               tarn_domain::json::lossy_utf8(path.string()), PROMPT_LIMIT};
}

asio::awaitable<Result<api::PersonalState>> Personal::personal_update(api::PersonalUpdateRequest request) {
  api::Personalization p = std::move(request.personalization);
  if (auto refused = check(p)) co_return std::unexpected(EngineError::invalid(std::move(*refused)));
  // check() accepted the trimmed name, so that is the form to store; " Europe/Paris " would not be
  // found by an exact lookup later.
  p.time_zone = std::string(util::trim_unicode(p.time_zone));
  std::string key(META_KEY), text = tarn_domain::json::to_text(p);
  auto stored = co_await engine_.storage().set_meta(std::move(key), std::move(text));
  CO_TRY(std::move(stored));
  co_return co_await personal_get();
}

// Takes no lock itself: callers must hold the instructions lock.
asio::awaitable<Result<void>> Personal::save_text(std::string text) {
  fs::path path = global_instructions_path();
  co_return co_await runtime::run_blocking_kept([](fs::path& p, std::string& t) { return save_file(p, t); },
                                                std::move(path), std::move(text));
}

asio::awaitable<Result<api::PersonalState>> Personal::personal_instructions_save(
    api::GlobalInstructionsSaveRequest request) {
  // Counts bytes, so 32768 bytes pass and one more is refused, before the lock is taken.
  if (request.text.size() > SAVE_LIMIT)
    co_return std::unexpected(EngineError::invalid("the global instructions are limited to 32 KB"));
  {
    // The guard lives in its own block, so the lock is free again before personal_get reads the
    // file back.
    auto guard = co_await engine_.skills().instructions_lock().lock();
    auto saved = co_await save_text(std::move(request.text));
    CO_TRY(std::move(saved));
  }
  co_return co_await personal_get();
}

asio::awaitable<Result<void>> Personal::rewrite_instructions(
    std::move_only_function<std::string(std::string current)> make) {
  auto guard = co_await engine_.skills().instructions_lock().lock();
  fs::path path = global_instructions_path();
  auto read_r = co_await runtime::run_blocking([](fs::path& p) { return read_file(p); }, path);
  // Text that is there but does not read would be lost by a rewrite from the
  // empty text: refuse, and leave the file for the person to mend.
  if (!read_r) {
    EngineError failed = std::move(read_r).error();
    // Cuts the subject off the front so that the sentence does not name it twice: "the global
    // instructions: Permission denied" leaves "Permission denied".
    std::string reason = std::move(failed.message);
    if (reason.starts_with(SUBJECT) && std::string_view(reason).substr(SUBJECT.size()).starts_with(": "))
      reason.erase(0, SUBJECT.size() + 2);
    failed.message = fmt::format(
        "Your global instructions could not be read ({}), so nothing was added; fix or remove {} and try "
        "again.",
        reason, tarn_domain::json::lossy_utf8(path.string()));
    co_return std::unexpected(std::move(failed));
  }
  // The lock is still held from the read above, so `make` works on text that no other holder of
  // the lock can change before the save. If it answers blank text, save_file removes the file.
  std::string next = make(std::string(util::trim_unicode(*read_r)));
  // Checked on the whole new text and before the write, so a refused addition leaves the file as
  // it was.
  if (next.size() > SAVE_LIMIT)
    co_return std::unexpected(EngineError::invalid("the global instructions are limited to 32 KB"));
  co_return co_await save_text(std::move(next));
}

}  // namespace tarn_engine::personal

/*
 * Checks an automation's trigger and expiry, and takes single observations of a trigger. Both
 * entry points visit the trigger variant, and overloads pick the work for each kind. A page is
 * fetched in a race with a timer and gives "true" or "false"; a file is read in a blocking job and
 * gives a digest of its content. Sampling does not run the validation again, so the file read
 * enforces its own confinement and size limit. No state is kept between calls: nothing here
 * compares an observation with an earlier one.
 */
#include "tarn-engine/src/automation_triggers/triggers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/offset.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/web/research_sources.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::automation_triggers {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;

constexpr std::size_t MAX_PATH_BYTES = 4096;
// Counted in code points, not bytes.
constexpr std::size_t MAX_CONDITION_CHARS = 200;
// 1024 * 1024 bytes; a file of exactly this size is still accepted.
constexpr std::size_t MAX_WATCHED_BYTES = 1'048'576;
constexpr auto PAGE_LIMIT = std::chrono::seconds(5);

// Plain names only, once interior "." parts and repeated separators are
// dropped: no root, no leading ".", no ".." anywhere, and no NUL, which no
// file name holds and which would end the name early where it is opened.
bool project_relative(std::string_view path) {
  // The length limit is in bytes, unlike the one for a page condition.
  if (path.empty() || path.size() > MAX_PATH_BYTES || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  bool first = true;
  // Runs once more when at equals the size, so a trailing "/" gives a last empty part. Without a
  // further "/", end is the size and at moves past it, which ends the loop. "a//./b" passes as
  // "a", "", ".", "b"; "a/../b" stops at its second part, and "./a" at its first.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return false;
    if (first && part == ".") return false;
    first = false;
    at = end + 1;
  }
  return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" adds one.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

Result<void> check(const api::ProjectFileChanged& t) {
  if (!project_relative(t.path))
    return std::unexpected(EngineError::invalid("Choose a project-relative file path"));
  return ok();
}

Result<void> check(const api::PublicPageCondition& t) {
  // The parser takes its arguments as JSON text, so the address is wrapped in an object; building
  // it with the library escapes quotes and backslashes.
  auto url = agent::research_sources::ReadSourceArgs::parse(nlohmann::json{{"url", t.url}}.dump());
  if (!url) return std::unexpected(EngineError::invalid(std::move(url.error())));
  // Trimming serves only the test for emptiness. The length is taken from the untrimmed text, so
  // 200 letters and a trailing blank make 201 and are refused.
  if (util::trim_unicode(t.contains).empty() || characters(t.contains) > MAX_CONDITION_CHARS)
    return std::unexpected(EngineError::invalid("Enter a condition of 1\u2013200 characters"));
  return ok();
}

// A failed read or a status outside 200 to 299 is an error, not "false", so an unreachable page is
// not taken for one that lacks the condition. The match is exact: case and surrounding blanks
// count.
Result<Observation> page_observation(
    const std::expected<agent::research_sources::ReadSource, std::string>& read,
    const std::string& contains) {
  if (!read) return std::unexpected(EngineError::invalid(read.error()));
  if (read->status < 200 || read->status > 299)
    return std::unexpected(EngineError::invalid("The public page is unavailable"));
  return Observation{read->text.find(contains) != std::string::npos ? "true" : "false", true};
}

asio::awaitable<Result<Observation>> sample(Engine& engine, const api::PublicPageCondition& t,
                                            const api::AutomationSpec&) {
  // An engine kept off the web (no session opened it) reads no page.
  if (engine.web_off) co_return std::unexpected(EngineError::invalid("The web is off for this engine"));
  using namespace asio::experimental::awaitable_operators;
  // The operand that finishes first decides the index, 0 for the page and 1 for the timer, and the
  // other is cancelled. The error code keeps a cancelled timer from throwing.
  asio::steady_timer timer(co_await asio::this_coro::executor, PAGE_LIMIT);
  boost::system::error_code ec;
  auto raced = co_await (agent::research_sources::read(agent::research_sources::profile(), t.url) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (raced.index() == 1)
    co_return std::unexpected(
        EngineError::invalid("The public page took too long; it will be checked again"));
  co_return page_observation(std::get<0>(raced), t.contains);
}

asio::awaitable<Result<Observation>> sample(Engine& engine, const api::ProjectFileChanged& t,
                                            const api::AutomationSpec& spec) {
  auto ws_r = co_await engine.workspaces().workspace(spec.request.workspace_id);
  auto ws = CO_TRY(std::move(ws_r));
  auto read = [](const std::filesystem::path& root, const std::string& path) -> Result<std::string> {
    return watched_bytes(root, path);
  };
  // Set to a failure beforehand, because a throw from the blocking job skips the assignment and
  // this message is then what the caller gets.
  Result<std::string> bytes = std::unexpected(EngineError::invalid("Cannot inspect watched file"));
  try {
    bytes = co_await runtime::run_blocking(read, ws->root(), t.path);
  } catch (const std::exception&) {
    // The blocking job itself failed; the message stays the inspection's.
  }
  auto got = CO_TRY(std::move(bytes));
  // Digests the content, so rewriting the file with the same bytes gives the same value.
  co_return Observation{util::digest_hex(std::string_view(got)), false};
}

}  // namespace

std::optional<std::int64_t> read_signed(std::string_view text) { return util::parse_signed(text); }

Result<std::string> watched_bytes(const std::filesystem::path& project, std::string_view path) {
  // Opened as a directory handle, beneath which the watched path is then resolved.
  const int root = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(EngineError::invalid("Project is unavailable"));
  const workspace::beneath::Fd root_fd(root);
  // Non-blocking, so that a FIFO put in the file's place opens without a
  // writer and is then refused as no regular file.
  auto opened = workspace::beneath::open(root_fd.get(), path, O_RDONLY | O_NONBLOCK, 0, true);
  // Every failed open ends here, a missing file included, so a deleted file gives an error and not
  // a digest.
  if (!opened) return std::unexpected(EngineError::invalid("Watched file must stay inside the project"));
  // Asks the open handle, not the path, so the type and size belong to the very file read below
  // even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0)
    return std::unexpected(EngineError::invalid("Cannot inspect watched file"));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(EngineError::invalid("Watched file must be a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > MAX_WATCHED_BYTES)
    return std::unexpected(EngineError::invalid("Watched file must be at most 1 MB"));
  // One byte more than the limit, so that a full buffer proves the file is too large while exactly
  // 1,048,576 bytes still fit.
  std::string out(MAX_WATCHED_BYTES + 1, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so it goes on until the end of the file or a
  // full buffer; an interrupted read is repeated.
  while (have < out.size()) {
    const ssize_t n = ::read(opened->get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(EngineError::invalid("Cannot read watched file"));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // The file can grow after its size was checked, so the bytes actually read are checked again.
  if (have > MAX_WATCHED_BYTES) return std::unexpected(EngineError::invalid("Watched file grew beyond 1 MB"));
  out.resize(have);
  return out;
}

asio::awaitable<Result<Observation>> automation_trigger_sample(Engine& engine, api::AutomationInfo info) {
  if (!info.spec.trigger) co_return std::unexpected(EngineError::invalid("This automation has no trigger"));
  // The sampling coroutines take the trigger and the spec by reference. This copy and the by-value
  // info live in this frame, which lasts until the awaited sample is done.
  const api::AutomationTrigger trigger = *info.spec.trigger;
  co_return co_await std::visit([&](const auto& t) { return sample(engine, t, info.spec); }, trigger);
}

Result<void> validate(const api::AutomationSpec& spec) {
  // Checked even without a trigger. Only readability is tested, so a time already past is
  // accepted.
  if (spec.expires_at_ms && !read_signed(*spec.expires_at_ms))
    return std::unexpected(EngineError::invalid("Invalid expiration date"));
  if (!spec.trigger) return ok();
  const std::uint32_t interval = std::visit([](const auto& t) { return t.interval_seconds; }, *spec.trigger);
  // Both ends are allowed: 60 and 86,400 seconds pass, 59 and 86,401 do not.
  if (interval < 60 || interval > 86'400)
    return std::unexpected(EngineError::invalid("Check intervals must be 1 minute to 24 hours"));
  return std::visit([](const auto& t) { return check(t); }, *spec.trigger);
}

}  // namespace tarn_engine::automation_triggers

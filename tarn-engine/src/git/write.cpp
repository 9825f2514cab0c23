// One short text written by the model through one tool call, and
// "git.message", which asks for a commit message or a pull request's title
// and description that way.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "domain/json/value.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/commit.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/message.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;

namespace {

constexpr std::string_view WRITER_MODEL = "deepseek/deepseek-v4.1-flash-1017";
constexpr std::uint32_t WRITER_MAX_TOKENS = 4000;
constexpr std::size_t PR_BODY_BYTES = 20'000;

// The whole streamed call's limit; a test may shorten it.
std::chrono::milliseconds write_limit() {
  // Read once, on the first call, and then fixed for the process. Text that is not a number reads
  // as 0, a limit that has passed at once.
  static const std::chrono::milliseconds limit = [] {
    const auto v = util::test_knob("TARN_TEST_WRITE_LIMIT_MS");
    if (v && !v->empty()) return std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10));
    return std::chrono::milliseconds(std::chrono::seconds(90));
  }();
  return limit;
}

using util::trim;

// None for a value that is no object, a missing key or a member of another type, so that callers
// can probe whatever JSON the model sent.
std::optional<std::string> string_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The detail sets a refusal about the model itself apart from one about the repository.
error::EngineError model_refusal(std::string message) {
  return refuse(std::move(message)).with_details(json{{"kind", "model"}});
}

}  // namespace

// Gives the arguments of the first call to `tool_name` as JSON or, when the model made no such
// call, its plain answer under "text". Callers must therefore check for the members they want;
// nothing here compares the JSON with the tool's schema.
asio::awaitable<Result<json>> Git::write_with_model(std::string_view system, std::string user, json tools,
                                                    std::string_view tool_name) {
  auto granting = engine_.credentials().model_access();
  auto access = co_await std::move(granting);
  if (!access) {
    // Only a missing credential gets the advice on adding a key; other errors pass through
    // unchanged.
    if (access.error().code == ErrorCode::NotFound)
      co_return std::unexpected(
          model_refusal("Add an OpenRouter key in Settings, or sign in, to have messages written. You can "
                        "also write one yourself."));
    co_return std::unexpected(std::move(access).error());
  }
  std::vector<json> messages;
  messages.push_back({{"role", "system"}, {"content", std::string(system)}});
  messages.push_back({{"role", "user"}, {"content", std::move(user)}});
  provider::ChatOptions options;
  options.max_tokens = WRITER_MAX_TOKENS;
  // Never cancelled here: the limit below drops the call, and a cancelled
  // request drops this whole operation.
  const CancellationToken never;
  auto calling = access->client.stream_chat(std::move(messages), access->secret, std::string(WRITER_MODEL),
                                            std::move(tools), options, never, [](bool, std::string_view) {});
  asio::steady_timer timer(engine_.executor());
  timer.expires_after(write_limit());
  // Index 0 is the finished call and index 1 the timer. Whichever ends first cancels the other, so
  // a late answer is not used.
  auto raced = co_await (std::move(calling) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1)
    co_return std::unexpected(model_refusal("Writing took too long. Try again, or write it yourself."));
  auto& answer = std::get<0>(raced);
  if (!answer) co_return std::unexpected(model_failure(answer.error()));
  for (const auto& call : answer->streamed_calls) {
    // Calls to other tools are passed over. Arguments that cannot be read end the search, even if
    // a later call has the right name.
    if (call.name != tool_name) continue;
    auto read = tarn_domain::json::read_value(call.arguments);
    if (!read)
      co_return std::unexpected(
          refuse("The model's answer was unreadable. Try again, or write it yourself."));
    co_return std::move(*read);
  }
  // `git_message` takes this as a commit message, while for a pull request it holds neither title
  // nor body and leads to a refusal.
  co_return json{{"text", answer->text}};
}

asio::awaitable<Result<api::GitMessageResponse>> Git::git_message(api::GitMessageRequest request) {
  auto opening = required_repo(request.workspace_id);
  auto opened = co_await std::move(opening);
  const Repo r = CO_TRY(std::move(opened));
  api::GitMessageResponse answer;

  if (request.kind == api::GitMessageKind::commit) {
    auto changes = CO_TRY(chosen(r, request.paths));
    auto building = commit_context(r, std::move(changes));
    std::string user = co_await std::move(building);
    auto writing = write_with_model(COMMIT_SYSTEM, std::move(user), commit_tool(), "write_commit_message");
    auto written_r = co_await std::move(writing);
    auto written = CO_TRY(std::move(written_r));
    // The tool's own member comes first, then the plain answer. With neither, `clean_message` gets
    // an empty text.
    const std::string text =
        string_member(written, "message").value_or(string_member(written, "text").value_or(""));
    auto message = clean_message(text);
    if (!message)
      co_return std::unexpected(refuse("Couldn't write a message for these changes. Write one yourself."));
    answer.message = std::move(message);
    co_return answer;
  }

  // A blank base counts as none given, and the repository's default branch stands in for it.
  std::string base(request.base ? trim(*request.base) : std::string_view());
  if (base.empty()) {
    auto known = r.default_branch();
    if (!known) co_return std::unexpected(refuse("Name the branch to merge into."));
    base = std::move(*known);
  } else {
    auto checking = r.valid_branch(base);
    if (!co_await std::move(checking))
      co_return std::unexpected(refuse(fmt::format("“{}” isn't a valid branch name.", base)));
  }
  // Both a named base and the default one go through this test, since a name can be valid without
  // having a ref here to compare with.
  if (!r.base_ref(base))
    co_return std::unexpected(refuse(
        fmt::format("{} isn't known here yet. Fetch it in a terminal (git fetch), then try again.", base)));
  auto building = pr_context(r, base);
  auto user_r = co_await std::move(building);
  auto user = CO_TRY(std::move(user_r));
  auto writing = write_with_model(PR_SYSTEM, std::move(user), pr_tool(), "write_pull_request");
  auto written_r = co_await std::move(writing);
  auto written = CO_TRY(std::move(written_r));
  // Title and body stand alone: either one is enough for an answer, and the missing one stays
  // unset.
  std::optional<std::string> title;
  if (auto t = string_member(written, "title")) title = clean_title(*t);
  std::optional<std::string> body;
  // Trimmed before the cut, so that outer blanks do not use up the byte limit; a body of blanks
  // alone counts as none.
  if (auto b = string_member(written, "body"))
    if (auto cut = truncate(trim(*b), PR_BODY_BYTES); !cut.empty()) body = std::move(cut);
  if (!title && !body)
    co_return std::unexpected(refuse("Couldn't write a title and description. Write them yourself."));
  answer.title = std::move(title);
  answer.body = std::move(body);
  co_return answer;
}

}  // namespace tarn_engine::git

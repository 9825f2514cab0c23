// The pure rules of the turn loop as tables: limits, provider failures and
// retry pauses, usage reading, read folding and cache policy, efforts, the
// work log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/turns/efficiency.hpp"
#include "tarn-engine/src/agent/turns/limits.hpp"
#include "tarn-engine/src/agent/turns/provider_errors.hpp"
#include "tarn-engine/src/agent/turns/settlement.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/turns/work_log.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace turn_rules_test {
namespace {

namespace agent = tarn_engine::agent;
using nlohmann::json;
using tarn_domain::api::AgentToolCallItem;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ReasoningEffort;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;
using tarn_engine::error::ErrorCode;
using tarn_engine::error::RetryClass;
using tarn_engine::provider::ProviderError;

// Covers how the limits are chosen: by kind of run, by model and by what the conversation already
// contains.
TEST(RunLimits, RecordsRaisingAndStateWords) {
  // The values stand in the order input tokens, run time in ms, turns, repairs, and further
  // requests after an empty answer. The plain record allows one hour and 40 turns, the raised one
  // below eight hours and 2,000.
  EXPECT_EQ(agent::run_limits(false, false), (agent::Limits{2'000'000, 3'600'000, 40, 2, 4}));
  EXPECT_EQ(agent::run_limits(false, true), (agent::Limits{400'000'000, 28'800'000, 2'000, 8, 8}));
  auto research = agent::run_limits(true, false);
  // The largest 32-bit value serves as no turn limit. Raising must leave this record as it is and
  // not pull it down to the raised 2,000 turns.
  EXPECT_EQ(research.max_turns, UINT32_MAX);
  EXPECT_EQ(agent::raised(research), research);
  auto task = agent::run_limits(false, false);
  EXPECT_EQ(agent::model_limits(task, "deepseek/deepseek-v4.1-flash").max_turns, 2'000u);
  // An id with a further suffix gets the raised limits too, so the match is not on the full id
  // alone.
  EXPECT_EQ(agent::model_limits(task, "deepseek/deepseek-v4.1-flash-1017").max_run_ms, 28'800'000);
  // The match respects upper and lower case, so this spelling keeps the plain limits.
  EXPECT_EQ(agent::model_limits(task, "deepseek/DeepSeek-v4.1-flash"), task);
  std::vector<ConversationItem> items{ToolItem{"c", "browser_use", true, "x"}};
  // One browser_use result in the conversation is enough to raise the token limit, while the next
  // line shows that the number of repairs stays at 2.
  EXPECT_EQ(agent::turn_limits(task, items).max_input_tokens, 400'000'000);
  EXPECT_EQ(agent::turn_limits(task, items).max_repairs, 2u);
  using S = tarn_domain::api::AgentRunState;
  EXPECT_EQ(agent::parse_run_state("INTERRUPTED"), S::INTERRUPTED);
  // A word that does not match exactly reads as FAILED. The lower-case spelling shows that case
  // counts.
  EXPECT_EQ(agent::parse_run_state("interrupted"), S::FAILED);
  EXPECT_EQ(agent::parse_run_state("VERIFYING"), S::VERIFYING);
}

TEST(RunLimits, TurnStartChecks) {
  const auto task = agent::run_limits(false, false);
  // The turn number includes the turn about to start, so 40 passes and 41 does not. Turns and
  // tokens are counted from the last resume: 81 - 41 = 40 passes, and 2,000,001 tokens less 1 is
  // just within 2,000,000. The third usage value is the deadline, and reaching it exactly is still
  // allowed. The longer run time adds 28,800,000 - 3,600,000 = 25,200,000 ms to it.
  struct Case {
    std::uint32_t turns, resumed_at;
    std::uint64_t resumed_tokens;
    agent::RunUsage usage;
    agent::Limits now;
    std::int64_t now_ms;
    std::optional<std::string> want;
  } cases[] = {
      {40, 0, 0, {0, 0, 10'000}, task, 0, std::nullopt},
      {41, 0, 0, {0, 0, 10'000}, task, 0, "stopped after 40 model turns; resume to continue"},
      {81, 41, 0, {0, 0, 10'000}, task, 0, std::nullopt},
      {1, 0, 0, {2'000'000, 0, 10'000}, task, 0, std::nullopt},
      {1, 0, 0, {2'000'001, 0, 10'000}, task, 0, "input token budget (2000000) used up; resume to continue"},
      {1, 0, 1, {2'000'001, 0, 10'000}, task, 0, std::nullopt},
      {1, 0, 0, {0, 0, 10'000}, task, 10'001, "the run reached its deadline; resume to continue"},
      // Raised limits move the deadline 7 hours later.
      {1, 0, 0, {0, 0, 10'000}, agent::raised(task), 10'001, std::nullopt},
      {1,
       0,
       0,
       {0, 0, 10'000},
       agent::raised(task),
       10'000 + 25'200'001,
       "the run reached its deadline; resume to continue"},
      {1, 0, 0, {0, 0, INT64_MAX}, agent::run_limits(true, false), INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first argument stays the plain record in each case. The deadline was set from it, so the
    // difference between its run time and that of c.now is what moves the deadline.
    auto got =
        agent::turn_start_check(task, c.now, c.turns, c.resumed_at, c.resumed_tokens, c.usage, c.now_ms);
    EXPECT_EQ(got, c.want) << c.turns << " " << c.usage.input_tokens << " " << c.now_ms;
  }
}

TEST(RunLimits, CompletionAuditIsDueAtEightCountedResults) {
  std::vector<ConversationItem> items;
  // Seven results that count, one short of the eight needed.
  for (int i = 0; i < 7; ++i) items.push_back(ToolItem{"c", "read_file", true, ""});
  // Results of these three tools are not counted, so ten items still stand at seven.
  for (auto name : {"finish", "ask_user", "update_todos"}) items.push_back(ToolItem{"c", name, true, ""});
  EXPECT_FALSE(agent::completion_audit_due(items));
  // A failed result counts like a successful one, and this eighth one makes the audit due.
  items.push_back(ToolItem{"c", "run_command", false, ""});
  EXPECT_TRUE(agent::completion_audit_due(items));
}

// Maps provider failures to the engine's code, retry class and message, then checks the pause
// lengths. The retry class is what separates failures worth another attempt from those the user
// must settle.
TEST(ProviderFailures, MappedCodesAndPauses) {
  struct Case {
    ProviderError error;
    ErrorCode code;
    RetryClass retry;
    std::string message;
  } cases[] = {
      {ProviderError::unauthorized("401"), ErrorCode::ProviderFailed, RetryClass::USER_ACTION,
       "the provider refused the API key (401)"},
      {ProviderError::payment_required("402"), ErrorCode::ProviderFailed, RetryClass::USER_ACTION, ""},
      {ProviderError::daily_limit("x"), ErrorCode::LimitExceeded, RetryClass::USER_ACTION, ""},
      {ProviderError::model_unavailable("m"), ErrorCode::ModelUnavailable, RetryClass::USER_ACTION,
       "model unavailable: m"},
      {ProviderError::model_mismatch("a", "b"), ErrorCode::ModelUnavailable, RetryClass::USER_ACTION, ""},
      {ProviderError::retryable("timed out"), ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF,
       "provider temporarily unavailable: timed out"},
      {ProviderError::refused("x"), ErrorCode::ProviderFailed, RetryClass::USER_ACTION, "provider error: x"},
      {ProviderError::incomplete("y"), ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF, ""},
      {ProviderError::cancelled(), ErrorCode::Cancelled, RetryClass::NEVER, "request was cancelled"},
  };
  for (const auto& c : cases) {
    auto e = agent::provider_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.error.display();
    EXPECT_EQ(e.retry_class, c.retry) << c.error.display();
    // An empty expected message means that the text is not checked for that case.
    if (!c.message.empty()) {
      EXPECT_EQ(e.message, c.message);
    }
  }
  using namespace std::chrono;
  // Feeds a fixed random value into the pause. The value r gives the factor 0.9 + r / 10000, so 0
  // means 0.9 and 2000 means 1.1.
  auto seconds = [](std::uint32_t n, std::uint32_t r) {
    return duration<double>(agent::retry_pause(n, [r] { return std::optional<std::uint32_t>(r); })).count();
  };
  // Retry 0 is treated like retry 1: 2 s × 0.9 = 1.8 s.
  EXPECT_DOUBLE_EQ(seconds(0, 0), 1.8);
  EXPECT_DOUBLE_EQ(seconds(1, 2000), 2.2);
  EXPECT_DOUBLE_EQ(seconds(1, 2001), 1.8);  // r mod 2001
  // The base doubles per retry, 2, 4, 8, 16, so the fourth gives 16 × 0.9 = 14.4 s.
  EXPECT_DOUBLE_EQ(seconds(4, 0), 14.4);
  EXPECT_DOUBLE_EQ(seconds(6, 0), 57.6);
  // The cap applies after the jitter: 64 × 1.1 = 70.4 s is cut to 60, while 64 × 0.9 = 57.6 s
  // above stays as it is.
  EXPECT_DOUBLE_EQ(seconds(6, 2000), 60.0);
  EXPECT_DOUBLE_EQ(seconds(7, 0), 60.0);
  // A very high retry number must still give 60 s, so the doubling may not overflow.
  EXPECT_DOUBLE_EQ(seconds(100, 0), 60.0);
  // Without a random value the lowest factor is used: 4 s × 0.9 = 3.6 s.
  EXPECT_DOUBLE_EQ(
      duration<double>(agent::retry_pause(2, [] { return std::optional<std::uint32_t>(); })).count(), 3.6);
  // Here the pause draws its own random value, so only the range can be checked. Twenty draws make
  // a wrong range likely to show.
  for (int i = 0; i < 20; ++i) {
    const double s = duration<double>(agent::retry_pause(1)).count();
    EXPECT_GE(s, 1.8);
    EXPECT_LE(s, 2.2);
  }
}

// The expected values are input, output, cached and cache-write tokens, cost, and whether the
// usage is complete. A field that is missing, negative or of the wrong type reads as 0 and makes
// the record incomplete, while the good fields are kept: 12.0 is no integer, so input is 0 but
// output stays 2. Without usage the record is incomplete, unless the call was refused. A cost of 0
// is valid.
TEST(CallUsage, ReadingTable) {
  struct Case {
    std::optional<json> usage;
    bool refused;
    agent::usage::CallUsage want;
  } cases[] = {
      {std::nullopt, false, {0, 0, 0, 0, 0.0, false}},
      {std::nullopt, true, {0, 0, 0, 0, 0.0, true}},
      {json{{"prompt_tokens", 10},
            {"completion_tokens", 2},
            {"cost", 0.5},
            {"prompt_tokens_details", {{"cached_tokens", 4}, {"cache_write_tokens", 1}}}},
       false,
       {10, 2, 4, 1, 0.5, true}},
      {json{{"prompt_tokens", 12.0}, {"completion_tokens", 2}, {"cost", 0}}, false, {0, 2, 0, 0, 0.0, false}},
      {json{{"prompt_tokens", 1}, {"completion_tokens", 2}, {"cost", -1}}, false, {1, 2, 0, 0, 0.0, false}},
      {json{{"prompt_tokens", -1}, {"completion_tokens", "2"}, {"cost", 0}}, false, {0, 0, 0, 0, 0.0, false}},
      {json{{"prompt_tokens", 1}, {"completion_tokens", 2}, {"cost", 0}}, false, {1, 2, 0, 0, 0.0, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::usage::read(c.usage, c.refused), c.want) << (c.usage ? c.usage->dump() : "none");
}

AgentToolCallItem tc(std::string id, std::string name, std::string args) {
  return {std::move(id), std::move(name), std::move(args)};
}

// A repeated read is replaced by a short pointer to the first result when the tool, the arguments
// and the content agree. The table also holds the cases that must stay whole.
TEST(ReadFolding, RepeatsPointAtTheFirstResult) {
  EXPECT_EQ(agent::efficiency::dedupe_reads({}).second, 0u);
  // Long enough for the pointer text to be shorter. Folding has to save bytes to be done at all.
  const std::string content(400, 'x');
  // Call b has the same arguments as a with other spacing and key order, so the arguments must be
  // compared as parsed JSON and not as text. The checks below use positions in this list: the
  // results stand at 1, 3, 5, 7, 8, 10, 12 and 13.
  std::vector<ConversationItem> items{
      AssistantItem{"", {tc("a", "read_file", R"({"path":"p","start_line":1})")}, std::nullopt},
      ToolItem{"a", "read_file", true, content},
      AssistantItem{"", {tc("b", "read_file", R"( { "start_line" : 1, "path" : "p" } )")}, std::nullopt},
      ToolItem{"b", "read_file", true, content},
      AssistantItem{"", {tc("c", "read_file", R"({"path":"p","start_line":1})")}, std::nullopt},
      ToolItem{"c", "read_file", true, content},
      AssistantItem{"", {tc("d", "read_file", R"({"path":"p","start_line":2})")}, std::nullopt},
      ToolItem{"d", "read_file", true, content},
      ToolItem{"gone", "read_file", true, content},
      AssistantItem{"", {tc("e", "read_file", R"({"path":"p","start_line":1})")}, std::nullopt},
      ToolItem{"e", "read_file", false, content},
      AssistantItem{"",
                    {tc("s", "read_file", R"({"path":"s"})"), tc("t", "read_file", R"({"path":"s"})")},
                    std::nullopt},
      ToolItem{"s", "read_file", true, "short"},
      ToolItem{"t", "read_file", true, "short"},
  };
  auto [out, removed] = agent::efficiency::dedupe_reads(items);
  // The pointer quotes the digest of the full content, so it is computed here with the same
  // function and not written out.
  const std::string digest = tarn_engine::util::digest_hex(std::string_view(content));
  const std::string pointer =
      "This call executed successfully and returned exactly the same bytes as tool call a; content digest " +
      digest +
      ". Read that result above. This is not a skipped execution or reused verification. Full result "
      "retained in "
      "the task ledger.";
  EXPECT_EQ(std::get<ToolItem>(out[3]).content, pointer);
  EXPECT_EQ(std::get<ToolItem>(out[5]).content, pointer);   // the third names the first, not the second
  EXPECT_EQ(std::get<ToolItem>(out[7]).content, content);   // other arguments
  EXPECT_EQ(std::get<ToolItem>(out[8]).content, content);   // its call was compacted away
  EXPECT_EQ(std::get<ToolItem>(out[10]).content, content);  // failed
  EXPECT_EQ(std::get<ToolItem>(out[13]).content, "short");  // the pointer would be longer
  // Two results were folded, b and c, and each saved the difference between the content and the
  // pointer.
  EXPECT_EQ(removed, 2 * (content.size() - pointer.size()));
}

// A playtest result repeats its own request. When that echo agrees with the arguments of the call,
// it is replaced by a reference to the call.
TEST(ReadFolding, PlaytestEchoes) {
  // The padding makes the echo longer than the note that replaces it, so that folding pays off.
  const std::string pad(200, 'z');
  const std::string args = json{{"url", "http://x"}, {"steps", 3}, {"pad", pad}}.dump();
  // Builds one call with fixed arguments and a result with the given echo, so the cases below
  // differ in the echo and the success flag alone.
  auto run = [&](json echo, bool ok) {
    std::vector<ConversationItem> items{
        AssistantItem{"", {tc("p", "web_playtest", args)}, std::nullopt},
        ToolItem{"p", "web_playtest", ok, json{{"request", {{"playtest", echo}}}, {"shots", 2}}.dump()}};
    return agent::efficiency::dedupe_reads(items);
  };
  // A failed playtest whose echo matches the call is shortened like a successful one.
  auto [out, removed] = run(json{{"url", "http://x"}, {"steps", 3}, {"pad", pad}}, false);
  EXPECT_GT(removed, 0u);
  auto content = json::parse(std::get<ToolItem>(out[1]).content);
  EXPECT_EQ(
      content["request"]["playtest"],
      (json{{"same_as_call", "p"}, {"note", "Exact request above; full request retained in task ledger."}}));
  // Just the echo is replaced. Other members of the result are kept.
  EXPECT_EQ(content["shots"], 2);
  // A subset of the arguments is an echo too.
  EXPECT_GT(run(json{{"pad", pad}}, true).second, 0u);
  // One differing value, a member the call lacks, or an empty echo: kept whole.
  EXPECT_EQ(run(json{{"url", "http://x"}, {"steps", 4}, {"pad", pad}}, true).second, 0u);
  EXPECT_EQ(run(json{{"pad", pad}, {"extra", 1}}, true).second, 0u);
  // An empty object agrees with any call in the sense of a subset, so it needs its own rule: there
  // is nothing to shorten.
  EXPECT_EQ(run(json::object(), true).second, 0u);
}

TEST(CachePolicy, TtlTable) {
  // Makes one message with a text block per cache control, so the position in the list is also the
  // block number.
  auto msg = [](std::vector<json> controls) {
    json content = json::array();
    for (auto& c : controls) content.push_back({{"type", "text"}, {"text", "t"}, {"cache_control", c}});
    return json{{"role", "user"}, {"content", content}};
  };
  // A missing or null ttl means the same as "5m". The controls of a request must agree, across
  // messages too: a plain one beside a "1h" one gives "mixed_or_unknown", and so does an unknown
  // type. Without any control the result is "none".
  struct Case {
    std::vector<json> messages;
    std::string ttl;
  } cases[] = {
      {{json{{"role", "user"}, {"content", "plain"}}}, "none"},
      {{msg({{{"type", "ephemeral"}}})}, "5m"},
      {{msg({{{"type", "ephemeral"}, {"ttl", "5m"}}, {{"type", "ephemeral"}, {"ttl", nullptr}}})}, "5m"},
      {{msg({{{"type", "ephemeral"}, {"ttl", "1h"}}}), msg({{{"type", "ephemeral"}, {"ttl", "1h"}}})}, "1h"},
      {{msg({{{"type", "ephemeral"}}, {{"type", "ephemeral"}, {"ttl", "1h"}}})}, "mixed_or_unknown"},
      {{msg({{{"type", "other"}}})}, "mixed_or_unknown"},
  };
  for (const auto& c : cases) {
    auto p = agent::efficiency::request_cache_policy(c.messages);
    EXPECT_EQ(p["cache_ttl"], c.ttl) << json(c.messages).dump();
    // The digest covers the compact dump of the whole message list. The JSON library sorts object
    // keys, so equal messages give equal text.
    EXPECT_EQ(p["messages_digest"], tarn_engine::util::digest_hex(std::string_view(json(c.messages).dump())));
  }
  // The system message has no control but still takes number 0, so the user message is number 1.
  // Blocks are numbered within their message.
  auto p = agent::efficiency::request_cache_policy(
      {json{{"role", "system"}, {"content", "s"}}, msg({{{"type", "ephemeral"}}, {{"type", "ephemeral"}}})});
  EXPECT_EQ(p["cache_controls"], json::parse(R"([{"block":0,"control":{"type":"ephemeral"},"message":1},)"
                                             R"({"block":1,"control":{"type":"ephemeral"},"message":1}])"));
}

TEST(ModelEfforts, CatalogueEntries) {
  using E = ReasoningEffort;
  // The result follows a fixed order from low to high with off last, whatever order the catalogue
  // uses. Off is added when reasoning is not mandatory, and "none" gives off even when it is.
  // Unknown words are dropped, and if no real effort remains the list is empty, without off.
  struct Case {
    std::vector<std::string> supported;
    bool mandatory;
    std::vector<E> want;
  } cases[] = {
      {{"low", "high", "none"}, true, {E::low, E::high, E::off}},
      {{"high", "low"}, true, {E::low, E::high}},
      {{"low", "high"}, false, {E::low, E::high, E::off}},
      {{"none", "auto"}, false, {}},
      {{"max", "minimal", "xhigh", "medium"}, false, {E::minimal, E::medium, E::xhigh, E::max, E::off}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::model_efforts({c.supported, std::nullopt, c.mandatory}), c.want);
  EXPECT_EQ(agent::parse_effort(std::string("xhigh")), E::xhigh);
  // The words must match exactly. "High" gives no effort instead of being read as high.
  EXPECT_EQ(agent::parse_effort(std::string("High")), std::nullopt);
  EXPECT_EQ(agent::parse_effort(std::nullopt), std::nullopt);
}

// The log turns a conversation into one line per spoken text or tool call, with the outcome taken
// from the result that has the call's id.
TEST(WorkLog, LinesOutcomesAndCut) {
  std::vector<ConversationItem> items{
      UserItem{"do it"},
      AssistantItem{
          "Let me look.\nmore", {tc("1", "read_file", "{}"), tc("2", "update_todos", "{}")}, std::nullopt},
      ToolItem{"1", "read_file", true, "\n  \nfirst real line  \nsecond"},
      AssistantItem{"",
                    {tc("3", "browser_use", R"({"action":"open"})"), tc("4", "run_command", "{}"),
                     tc("5", "finish", "{}")},
                    std::nullopt},
      ToolItem{"4", "run_command", false, "exit 1\nmore"},
      AssistantItem{"All done.", {}, std::nullopt},
  };
  // The user's text, the update_todos and finish calls and the closing "All done." are left out. A
  // line shows the first line that is not blank, with its spaces trimmed. browser_use shows its
  // action, a call without a result says so, and a failed one is marked.
  EXPECT_EQ(agent::work_log(items, 3000),
            "Said: Let me look.\n- read_file -> first real line\n- browser open -> no result\n- run_command "
            "-> failed: exit 1");
  // The text of the last answer is left out even when that answer also has calls. Calls of the
  // same tool get a line each and are not merged.
  std::vector<ConversationItem> only{
      AssistantItem{"Answer", {tc("a", "read_file", "{}"), tc("b", "read_file", "{}")}, std::nullopt}};
  EXPECT_EQ(agent::work_log(only, 3000), "- read_file -> no result\n- read_file -> no result");
  // Longer lines are cut to 200 characters, and the ellipsis comes on top of that.
  EXPECT_EQ(agent::first_line(std::string(250, 'a')), std::string(200, 'a') + "…");
  std::vector<ConversationItem> many;
  // Each line takes over 30 characters, so 200 of them come to more than 6,000 and the limit of
  // 3,000 forces a cut.
  for (int i = 0; i < 200; ++i)
    many.push_back(AssistantItem{"step " + std::to_string(i) + std::string(20, '.'), {}, std::nullopt});
  many.push_back(AssistantItem{"final", {}, std::nullopt});
  auto log = agent::work_log(many, 3000);
  // The cut drops the oldest lines and falls on a line boundary, so the text after the marker
  // starts with a whole "Said:" line.
  EXPECT_TRUE(log.starts_with("… (earlier actions not shown)\nSaid: step ")) << log.substr(0, 80);
  // The marker line is not counted in the limit, so the log may exceed 3,000 by its length.
  EXPECT_LE(log.size(), 3000 + std::string("… (earlier actions not shown)\n").size());
  // The newest step survives the cut, and "final" is missing because it is the last answer.
  EXPECT_TRUE(log.ends_with("Said: step 199...................."));
}

}  // namespace
}  // namespace turn_rules_test

// The event records: every kind written and read back, the reader's rules on
// tags, forms and field types, the two writers' key orders, and the records
// of "events.list" and "notifications.claim".
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "domain/api/events.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"

namespace records_test {
namespace {

using nlohmann::json;
using tarn_domain::api::Event;
namespace api = tarn_domain::api;
namespace tj = tarn_domain::json;

// Sends one sample of each event kind through both JSON writers and back through the reader, then
// feeds the reader hand-made input to pin its error messages. The two sample builders supply the
// largest nested records, and a list of events places them in the order of the variant's
// alternatives. Later tests take a fresh sample and clear, erase or replace single members, so one
// rule is at work at a time. Results hold either a value or an error, and the error is read once
// the result is known to have failed. The tests share no state.
api::AgentRunInfo sample_run() {
  api::AgentRunInfo run;
  run.task_id = "task_1";
  run.workspace_id = "ws_1";
  run.user_request = "fix the build";
  // The context length is set while the efforts are empty and the default effort is unset. Written
  // out, the empty list still appears as "efforts":[], but the unset default effort leaves no key
  // at all; the key order test relies on both.
  run.binding = {.provider = "openrouter",
                 .endpoint = "https://openrouter.ai/api/v1/chat/completions",
                 .model_id = "m/1",
                 .verified_at_unix_ms = "1700000000000",
                 .context_length = 128000,
                 .reasoning = false,
                 .efforts = {},
                 .default_effort = std::nullopt};
  run.toolchain = api::Toolchain::rust;
  run.allow_exec = true;
  run.context_mode = api::ContextMode::sce;
  run.state = api::AgentRunState::VERIFYING;
  run.turns = 3;
  // Token counts are strings and the cost is a floating-point number. The reader keeps them apart:
  // a token count given as the number 12 is refused. 0.25 has an exact binary form, so comparing
  // for equality after a round trip is not upset by rounding.
  run.usage = {.input_tokens = "12",
               .output_tokens = "7",
               .cached_input_tokens = "0",
               .cache_write_tokens = "0",
               .cost_usd = 0.25,
               .complete = false};
  run.created_at_unix_ms = "1700000000001";
  run.updated_at_unix_ms = "1700000000002";
  run.reasoning_effort = api::ReasoningEffort::xhigh;
  run.thread_id = "task_1";
  run.apply_conflicts = {"src/a.rs"};
  // The fork is set so that the round trip covers a key the writer leaves out when it is unset.
  run.fork = api::AgentFork{.from_thread = "th_0", .turns = {"1"}, .side = true};
  return run;
}

// Builds a check that timed out. The test counts agree with each other: 1 passed, 2 failed and 0
// skipped make the total of 3. The operation id and the note stay unset on purpose of the key
// order test, which expects both to be written as null without resetting them first.
api::CheckInfo sample_check() {
  api::CheckInfo check;
  check.check_id = "check_1";
  check.task_id = "task_1";
  check.attempt_epoch = "1";
  check.kind = api::CheckKind::verify;
  check.candidate_digest = std::string(64, 'a');
  check.environment_digest = std::string(64, 'b');
  check.command = "cargo test";
  check.outcome = api::CheckOutcome::TIMED_OUT;
  check.exit_code = -1;
  check.tests = api::TestSummary{.total = 3,
                                 .passed = 1,
                                 .failed = 2,
                                 .skipped = 0,
                                 .fixed = {},
                                 .regressed = {"t1"},
                                 .still_failing = {},
                                 .new_failing = {"t2"}};
  check.started_at_unix_ms = "1";
  check.ended_at_unix_ms = "2";
  return check;
}

// One event of every kind, in declaration order.
std::vector<Event> every_kind() {
  api::Preferences prefs;
  prefs.theme = api::Theme::dark;
  // The position in this list must equal the variant index, because the round trip compares the
  // two; a new kind belongs at its declared place, not at the end. Some values sit on an edge:
  // turn 4294967295 is the largest a u32 holds, the agent text has quotes and a line break that
  // need escaping, and several path and id lists are empty.
  return {
      Event::CoreStarted{.core_version = "0.4.0"},
      Event::PreferencesChanged{.preferences = prefs, .version = "2"},
      Event::WorkspaceOpened{.workspace = {.workspace_id = "ws_1", .name = "demo", .root_path = "/p/demo"}},
      Event::DocumentSaved{.document_id = "doc_1", .workspace_id = "ws_1", .path = "a.txt", .revision = "4"},
      Event::DocumentReloaded{
          .document_id = "doc_1", .workspace_id = "ws_1", .path = "a.txt", .revision = "5"},
      Event::SnapshotCreated{.snapshot = {.snapshot_id = "snap_1",
                                          .workspace_id = "ws_1",
                                          .parent_id = std::nullopt,
                                          .manifest_digest = std::string(64, 'c'),
                                          .file_count = 2,
                                          .total_bytes = "10",
                                          .buffer_files = 1,
                                          .excluded = {{.path = ".env", .reason = "secret"}}}},
      Event::CandidateCreated{.candidate = {.candidate_id = "cand_1",
                                            .workspace_id = "ws_1",
                                            .base_snapshot_id = "snap_1",
                                            .snapshot_id = "snap_2",
                                            .summary = "two files",
                                            .state = api::CandidateState::proposed,
                                            .file_count = 2,
                                            .created_at_unix_ms = "9"}},
      Event::CandidateApplied{.candidate_id = "cand_1", .workspace_id = "ws_1", .paths = {"a.txt", "b.txt"}},
      Event::CandidateRejected{.candidate_id = "cand_1", .workspace_id = "ws_1"},
      Event::CandidateReverted{
          .candidate_id = "cand_1", .workspace_id = "ws_1", .restored = {"a.txt"}, .needs_attention = {}},
      Event::ApplyRolledBack{
          .journal_id = "j_1", .workspace_id = "ws_1", .restored = {}, .needs_attention = {"b.txt"}},
      Event::CredentialsChanged{.provider_id = "tarn-cloud", .state = api::CredentialState::missing},
      Event::TaskStateChanged{.task_id = "task_1",
                              .state = api::TaskState::READY_FOR_REVIEW,
                              .state_version = "2",
                              .attempt_epoch = "1"},
      Event::OperationFinished{
          .operation_id = "op_1", .task_id = "task_1", .status = api::OperationStatus::UNKNOWN_OUTCOME},
      Event::OperationsReconciled{.reconciled = {"op_1"}, .blocked = {}, .unknown = {"op_2", "op_3"}},
      Event::AgentRunChanged{.run = sample_run()},
      Event::AgentDelta{.task_id = "task_1", .turn = 4294967295u, .kind = "reasoning", .text = "hm"},
      Event::AgentReasoning{.task_id = "task_1", .turn = 2, .text = "think", .duration_ms = 1500},
      Event::AgentText{.task_id = "task_1", .turn = 2, .text = "done \"quoted\"\n"},
      Event::AgentToolCall{
          .task_id = "task_1", .turn = 2, .call_id = "c1", .name = "read_file", .summary = "read a.txt"},
      Event::AgentToolResult{
          .task_id = "task_1", .call_id = "memory_learned", .ok = true, .summary = "Memory updated"},
      Event::CheckRecorded{.check = sample_check()},
      Event::IndexUpdated{.workspace_id = "ws_1", .generation = "1", .files_changed = 7, .files_removed = 0},
      Event::StudioJobChanged{.job_id = "job_1", .state = api::StudioJobState::timed_out},
      Event::SandboxRuntimeChanged{.local_runtime = api::LocalRuntime::macos},
  };
}

// Takes each sample along two routes, event to text to event and event to value to sorted text to
// event, and expects an equal event from both. It then repeats the second route with one top-level
// key removed at a time.
TEST(EventRecords, EveryKindReadsBackFromBothWritersAndNeedsEveryKey) {
  const auto events = every_kind();
  // Ties the samples to the variant: a kind added to the variant without a sample stops the test
  // here instead of going untested.
  ASSERT_EQ(events.size(), std::variant_size_v<Event::Kinds>);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    ASSERT_EQ(e.index(), i);
    SCOPED_TRACE(std::string(e.type()));
    const std::string text = tj::to_text(e);
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" check. It holds the text writer to putting the tag first, for example
    // {"type":"core_started".
    EXPECT_EQ(text.rfind(R"({"type":")" + std::string(e.type()) + "\"", 0), 0u) << text;

    auto back = tj::from_text<Event>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, e);

    // The value writer holds the same members; its sorted text reads back too.
    const json value = tj::to_value(e);
    // Compares parsed members rather than text, so the different key order of the two writers
    // plays no part here.
    EXPECT_EQ(value, *tj::read_value(text));
    auto from_sorted = tj::from_text<Event>(tj::write_value(value));
    ASSERT_TRUE(from_sorted) << from_sorted.error().to_string();
    EXPECT_EQ(*from_sorted, e);

    // Only the event's own keys are walked, not those of nested records. A saved document
    // therefore gives four passes: document_id, path, revision and workspace_id. Nested records
    // have fields that may be left out, and those are covered by a separate test.
    for (const auto& [key, _] : value.items()) {
      if (key == "type") continue;
      // A fresh copy in each pass keeps the input short of exactly one key, so the error must name
      // that key.
      json without = value;
      without.erase(key);
      auto r = tj::from_text<Event>(tj::write_value(without));
      ASSERT_FALSE(r) << key;
      EXPECT_EQ(r.error().message, "missing field `" + key + "`");
    }
  }
}

// The text writer puts the tag first and then the fields as declared. The value writer goes
// through a JSON object that sorts its keys, so "core_version" comes before "type". A reader must
// not count on the tag being first.
TEST(EventRecords, WritersKeyOrder) {
  const Event started = Event::CoreStarted{.core_version = "0.4.0"};
  EXPECT_EQ(tj::to_text(started), R"({"type":"core_started","core_version":"0.4.0"})");
  EXPECT_EQ(tj::write_value(tj::to_value(started)), R"({"core_version":"0.4.0","type":"core_started"})");
  // Sorting applies at each level: at_unix_ms, event, event_id, seq outside, and core_version
  // before type inside the nested event.
  api::EventRecord record{
      .event_id = "ev_0123456789abcdef", .seq = "42", .at_unix_ms = "7", .event = started};
  EXPECT_EQ(tj::write_value(tj::to_value(record)),
            R"({"at_unix_ms":"7","event":{"core_version":"0.4.0","type":"core_started"},)"
            R"("event_id":"ev_0123456789abcdef","seq":"42"})");

  // Unset optionals of a run: null, except the fork and the default effort, left out.
  api::AgentRunInfo run = sample_run();
  run.fork.reset();
  run.reasoning_effort.reset();
  run.binding.context_length.reset();
  const std::string text = tj::to_text(Event(Event::AgentRunChanged{.run = run}));
  // The closing brace right after the empty efforts list is the point of this string: it ends the
  // binding, which shows that the unset default effort left no key behind, while the unset context
  // length is still written as null.
  EXPECT_NE(text.find(R"("context_length":null,"reasoning":false,"efforts":[]},"toolchain":"rust")"),
            std::string::npos)
      << text;
  // Reason, candidate and report were never set by the sample, so their nulls come from the
  // record's defaults.
  EXPECT_NE(text.find(R"("reason":null,"turns":3,"repairs":0,"candidate_id":null,"report":null,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("reasoning_effort":null,)"), std::string::npos);
  // The whole text can be searched because no other key or value of the sample contains this word.
  EXPECT_EQ(text.find("fork"), std::string::npos);
  // The two closing braces end the run and then the event, so the conflicts list is the last key
  // once the fork is gone.
  EXPECT_NE(text.find(R"("apply_state":null,"apply_conflicts":["src/a.rs"]}})"), std::string::npos) << text;

  api::CheckInfo check = sample_check();
  check.exit_code.reset();
  check.tests.reset();
  const std::string check_text = tj::to_text(Event(Event::CheckRecorded{.check = check}));
  EXPECT_NE(check_text.find(R"("operation_id":null,"outcome":"TIMED_OUT","exit_code":null,)"),
            std::string::npos);
  EXPECT_NE(check_text.find(R"("note":null,"tests":null,)"), std::string::npos) << check_text;
}

// One input for the event reader and the start of the message it must give.
struct ReadCase {
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(EventRecords, ReaderRules) {
  // Objects take their keys in any order; arrays take the tag and then the fields in declared
  // order. Array lengths leave the tag out: ["core_started"] has length 0, and the saved document
  // with five values after its tag is reported as length 5 against 4 expected. For a u32,
  // 4294967295 reads and 4294967296 is an invalid value, as is -1, whereas 1.5 and "3" are invalid
  // types.
  const ReadCase cases[] = {
      {R"({"core_version":"0.4.0","type":"core_started"})", nullptr},
      {R"({"type":"core_started","core_version":"0.4.0","extra":1})",
       "unknown field `extra`, expected `core_version`"},
      {R"({"type":"core_started","type":"core_started","core_version":"x"})", "duplicate field `type`"},
      {R"({"type":1,"core_version":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null,"core_version":"x"})", "invalid type: null, expected variant identifier"},
      {R"({"core_version":"x"})", "missing field `type`"},
      {R"({"type":"Core_started","core_version":"x"})",
       "unknown variant `Core_started`, expected one of "
       "`core_started`, `preferences_changed`, `workspace_opened`, "
       "`document_saved`, `document_reloaded`, `snapshot_created`, "
       "`candidate_created`, `candidate_applied`, "
       "`candidate_rejected`, `candidate_reverted`, "
       "`apply_rolled_back`, `credentials_changed`, "
       "`task_state_changed`, `operation_finished`, "
       "`operations_reconciled`, `agent_run_changed`, "
       "`agent_delta`, `agent_reasoning`, `agent_text`, "
       "`agent_tool_call`, `agent_tool_result`, `check_recorded`, "
       "`index_updated`, `studio_job_changed`, "
       "`sandbox_runtime_changed`"},
      {"[]", "missing field `type`"},
      {"null", "invalid type: null, expected internally tagged enum Event"},
      {R"(["core_started","0.4.0"])", nullptr},
      {R"(["core_started"])", "invalid length 0, expected struct variant Event::CoreStarted with 1 element"},
      {R"(["agent_tool_call","t",1,"c","n","s"])", nullptr},
      {R"(["agent_tool_call","t",1,"c","n"])",
       "invalid length 4, expected struct variant Event::AgentToolCall with 5 elements"},
      {R"(["document_saved","d","w","p"])",
       "invalid length 3, expected struct variant Event::DocumentSaved with 4 elements"},
      {R"(["document_saved","d","w","p","1","x"])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"document_saved","document_id":"d","workspace_id":"w","path":"p","revision":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"task_state_changed","task_id":"t","state":"QUEUED","state_version":3,"attempt_epoch":"1"})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"task_state_changed","task_id":"t","state":{"QUEUED":null},"state_version":"3","attempt_epoch":"1"})",
       nullptr},
      {R"({"type":"task_state_changed","task_id":"t","state":"queued","state_version":"3","attempt_epoch":"1"})",
       "unknown variant `queued`"},
      {R"({"type":"agent_delta","task_id":"t","turn":4294967295,"kind":"banner","text":""})", nullptr},
      {R"({"type":"agent_delta","task_id":"t","turn":"3","kind":"text","text":""})",
       "invalid type: string \"3\", expected u32"},
      {R"({"type":"agent_delta","task_id":"t","turn":-1,"kind":"text","text":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"agent_delta","task_id":"t","turn":4294967296,"kind":"text","text":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"agent_delta","task_id":"t","turn":1.5,"kind":"text","text":""})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"agent_tool_result","task_id":"t","call_id":"c","ok":1,"summary":""})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"operations_reconciled","reconciled":[],"blocked":[],"unknown":[]})", nullptr},
      {R"({"type":"operations_reconciled","reconciled":[],"blocked":null,"unknown":[]})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"candidate_applied","candidate_id":"c","workspace_id":"w","paths":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"credentials_changed","provider_id":"p","state":"locked"})", nullptr},
      {R"({"type":"credentials_changed","provider_id":"p","state":"gone"})",
       "unknown variant `gone`, expected one of `stored`, `missing`, `locked`, `unavailable`"},
      {R"({"type":"sandbox_runtime_changed","local_runtime":"Docker"})",
       "unknown variant `Docker`, expected one of `automatic`, `macos`, `docker`"},
      {R"({"type":"workspace_opened","workspace":{"workspace_id":"w","name":"n","root_path":"/r","x":1}})",
       "unknown field `x`, expected one of `workspace_id`, `name`, `root_path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = tj::from_text<Event>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      // Only the start of the message is compared, so a row may stop early, as the one for
      // `queued` does before the list of known states.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
}

// Run and check records inside events: defaults, nulls and array lengths.
TEST(EventRecords, RunAndCheckInsideEvents) {
  json run = tj::to_value(sample_run());
  // These nine keys may be left out of a run. They are also its last nine fields, which is why the
  // shortest array form further down has 26 - 9 = 17 values.
  for (const char* k : {"profile", "reasoning_effort", "deadline_at_unix_ms", "packages", "thread_id",
                        "auto_apply", "apply_state", "apply_conflicts", "fork"})
    run.erase(k);
  // An integer is accepted where a floating-point number is wanted, and 3 reads back as 3.0. The
  // reverse does not hold: turns given as 3.0 is refused below.
  run["usage"]["cost_usd"] = 3;
  auto minimal = tj::from_text<Event>(tj::write_value(json{{"type", "agent_run_changed"}, {"run", run}}));
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  const auto& got = std::get<Event::AgentRunChanged>(*minimal).run;
  EXPECT_EQ(got.profile, api::AgentProfile::task);
  EXPECT_EQ(got.thread_id, "");
  EXPECT_EQ(got.deadline_at_unix_ms, "");
  EXPECT_FALSE(got.fork.has_value());
  EXPECT_TRUE(got.apply_conflicts.empty());
  EXPECT_EQ(got.usage.cost_usd, 3.0);

  const auto read_run = [](const json& r) {
    return tj::from_text<Event>(tj::write_value(json{{"type", "agent_run_changed"}, {"run", r}}));
  };
  // Null is not the same as absent. Without the key the thread id becomes an empty string, but an
  // explicit null is a type error.
  json null_thread = run;
  null_thread["thread_id"] = nullptr;
  EXPECT_EQ(read_run(null_thread).error().message, "invalid type: null, expected a string");
  json tokens_number = run;
  tokens_number["usage"]["input_tokens"] = 12;
  EXPECT_EQ(read_run(tokens_number).error().message, "invalid type: integer `12`, expected a string");
  json turns_float = run;
  turns_float["turns"] = 3.0;
  EXPECT_EQ(read_run(turns_float).error().message.rfind("invalid type: floating point", 0), 0u);

  // Array form: 17 values take the nine trailing defaults; 16 and 27 fail.
  json as_array = json::array();
  // The names must stay in declared order, since an array carries no keys and each value is
  // matched by position. A name absent from the run goes in as null.
  for (const char* k : {"task_id", "workspace_id", "user_request", "binding", "toolchain", "allow_exec",
                        "context_mode", "prompt_cache", "state", "reason", "turns", "repairs", "candidate_id",
                        "report", "usage", "created_at_unix_ms", "updated_at_unix_ms"})
    as_array.push_back(run.contains(k) ? run[k] : json());
  EXPECT_TRUE(read_run(as_array));
  json short_array = as_array;
  short_array.erase(short_array.size() - 1);
  EXPECT_EQ(read_run(short_array).error().message,
            "invalid length 16, expected struct AgentRunInfo with 26 elements");
  // Adds ten values to the 17, one more than the 26 fields. Positions 17, 19 to 22 and 24 do not
  // take null, so they get a value of their own type; otherwise the reader could stop at a type
  // error before it notices the surplus value. Positions 18, 23 and 25 may stay null, and position
  // 26 is the one too many.
  json long_array = as_array;
  for (int i = 0; i < 10; ++i) long_array.push_back(json());
  long_array[17] = "task";
  long_array[19] = "";
  long_array[20] = false;
  long_array[21] = "";
  long_array[22] = false;
  long_array[24] = json::array();
  EXPECT_EQ(read_run(long_array).error().message, "invalid length 27, expected 26 elements in sequence");

  // An optional field reads as unset both when its key is absent, as with the exit code, and when
  // it is null, as with the tests.
  json check = tj::to_value(sample_check());
  check.erase("note");
  check.erase("exit_code");
  check["tests"] = nullptr;
  auto c = tj::from_text<Event>(tj::write_value(json{{"type", "check_recorded"}, {"check", check}}));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(std::get<Event::CheckRecorded>(*c).check.exit_code.has_value());
  EXPECT_FALSE(std::get<Event::CheckRecorded>(*c).check.tests.has_value());
  // Outcomes are matched with regard to case, and they are spelled in capitals, as in TIMED_OUT.
  check["outcome"] = "passed";
  EXPECT_EQ(tj::from_text<Event>(tj::write_value(json{{"type", "check_recorded"}, {"check", check}}))
                .error()
                .message.rfind("unknown variant `passed`", 0),
            0u);
}

TEST(EventRecords, ListAndClaimRequests) {
  struct Case {
    json body;
    const char* error;
  };
  // The limit may be null or absent, and the wait may be anything up to 4294967295. The sequence
  // number is required and must be a string, so the number 5 is refused. These bodies go straight
  // from value to record, and their messages are compared in full rather than by their start.
  const Case cases[] = {
      {{{"after_seq", "0"}}, nullptr},
      {{{"after_seq", "0"}, {"limit", nullptr}, {"wait_ms", 4294967295u}}, nullptr},
      {{{"after_seq", "0"}, {"cursor", 1}},
       "unknown field `cursor`, expected one of `after_seq`, `limit`, `wait_ms`"},
      {json::object(), "missing field `after_seq`"},
      {{{"after_seq", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"after_seq", "0"}, {"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"after_seq", "0"}, {"wait_ms", 4294967296u}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"after_seq", "0"}, {"wait_ms", "10"}}, "invalid type: string \"10\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = tj::from_value<api::EventsListRequest>(c.body);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A duplicate key can only be shown with text, because a JSON object value holds each key once.
  auto dup = tj::from_text<api::EventsListRequest>(R"({"after_seq":"1","limit":2,"limit":3})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("duplicate field `limit`", 0), 0u);

  // The reader checks presence and type, not content, so an empty id is read without error. With a
  // single known field the message says "expected `id`" and drops the words "one of".
  EXPECT_TRUE(tj::from_value<api::NotificationClaimRequest>(json{{"id", ""}}));
  EXPECT_EQ(tj::from_value<api::NotificationClaimRequest>(json::object()).error().message,
            "missing field `id`");
  EXPECT_EQ(tj::from_value<api::NotificationClaimRequest>(json{{"id", "a"}, {"x", 1}}).error().message,
            "unknown field `x`, expected `id`");
  EXPECT_EQ(tj::from_value<api::NotificationClaimRequest>(json{{"id", nullptr}}).error().message,
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace records_test

// The written forms of the agent run records: compact text keeps the declared
// key order, JSON values hold their keys in byte order, and every member the
// records always write is there, null where unset. A stored continue request
// reads back equal to what was written.
#include <gtest/gtest.h>

#include "domain/api/agent_requests.hpp"
#include "domain/api/goals.hpp"
#include "domain/api/ratings.hpp"
#include "domain/api/transcript.hpp"
#include "domain/api/versions.hpp"
#include "domain/json/writer.hpp"

namespace stored_records_test {
namespace {

using nlohmann::json;
using namespace tarn_domain::api;
namespace tj = tarn_domain::json;

// Goes by way of a JSON value, whose object keys are sorted, so the text shows byte order at each
// level. tj::to_text writes the record directly and shows the declared order, so the expected
// strings of the two are not interchangeable.
template <class T>
std::string value_text(const T& v) {
  return tj::write_value(tj::to_value(v));
}

// Checks the exact text first and the round trip second. A key renamed in both the writer and the
// reader would still read back equal, and only the text comparison would catch it.
TEST(StoredContinueRequest, WrittenAndReadBackEqual) {
  // The connectors list is set but empty, and must come out as [] and still be a set list after
  // reading. The message holds quotes and a newline so that string escaping is exercised too.
  AgentContinueRequest request{
      .connectors = std::vector<std::string>{},
      .thread_id = "t",
      .client_command_id = "queue_0123456789abcdef",
      .message = "say \"hi\"\n",
      .attachments = std::vector<AgentAttachment>{{"a.png", "image/png", "blob:" + std::string(64, 'a')}},
      .reasoning_effort = ReasoningEffort::xhigh,
      .compact = false,
      .permissions = RunPermissions{ApprovalPolicy::never, SandboxLevel::read_only,
                                    ApprovalsReviewer::auto_review, true},
  };
  const std::string text = tj::to_text(request);
  // Inside the raw literals a backslash is an ordinary character, so \" and \n here are the
  // two-character escapes expected in the written text. Adjacent literals join before the +
  // operators apply.
  EXPECT_EQ(
      text,
      R"({"connectors":[],"thread_id":"t","client_command_id":"queue_0123456789abcdef","message":"say \"hi\"\n",)"
      R"("attachments":[{"name":"a.png","media_type":"image/png","data_base64":"blob:)" +
          std::string(64, 'a') +
          R"("}],"reasoning_effort":"xhigh","compact":false,"permissions":{"approval_policy":"never",)"
          R"("sandbox":"read_only","reviewer":"auto_review","network":true}})");
  auto back = tj::from_text<AgentContinueRequest>(text);
  // Stops the test on a parse error, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, request);

  // The queue rewrites a copy's attachments; the request it came from keeps its own.
  AgentContinueRequest copy = request;
  // Both edits go through members of the copy. If copying shared their storage, the original would
  // show "aGk=" and a "gh" connector; the last comparison covers the remaining members by writing
  // the original again.
  copy.attachments->front().data_base64 = "aGk=";
  copy.connectors->push_back("gh");
  EXPECT_EQ(request.attachments->front().data_base64, "blob:" + std::string(64, 'a'));
  EXPECT_TRUE(request.connectors->empty());
  EXPECT_EQ(tj::to_text(request), text);
}

// Most records here are left nearly empty, so the expected strings pin the defaults: an unset
// single value is null, a list is [], and a plain number or flag keeps its zero or false.
TEST(AnswerRecords, AlwaysWrittenNullsAndKeyOrder) {
  EXPECT_EQ(value_text(AgentVersionGroup{.selected = "task_1"}),
            R"({"files_from":null,"selected":"task_1","versions":[]})");
  EXPECT_EQ(value_text(AgentChangesResponse{}), R"({"files":[],"saved_at_ms":null})");
  // Sorting applies inside nested records as well: after, before, binary within content, which
  // itself sits between change and path.
  EXPECT_EQ(value_text(AgentChangedFile{"b.bin", ChangeKind::modified, {std::nullopt, std::nullopt, true}}),
            R"({"change":"modified","content":{"after":null,"before":null,"binary":true},"path":"b.bin"})");
  EXPECT_EQ(value_text(AgentRestoreCheck{}), R"({"conflicts":[],"restore":[]})");
  EXPECT_EQ(value_text(AgentSideChatsResponse{}), R"({"chats":[]})");
  EXPECT_EQ(value_text(GoalGetResponse{}), R"({"achieved":[],"goal":null})");
  // Counters such as tokens_used are written as strings, "0" when untouched, while the unset
  // token_budget is null. It precedes tokens_used because the byte for _ is lower than the one for
  // s.
  EXPECT_EQ(
      value_text(GoalInfo{.thread_id = "t", .task_id = "k", .objective = "o", .updated_at_unix_ms = "5"}),
      R"({"continuing":false,"note":null,"objective":"o","status":"active","task_id":"k","thread_id":"t",)"
      R"("time_used_ms":"0","token_budget":null,"tokens_used":"0","turn_started_at_unix_ms":null,)"
      R"("updated_at_unix_ms":"5"})");
  EXPECT_EQ(value_text(AgentRateResponse{}), R"({"rating":null})");

  // One rating is written both ways: seq leads in declared order, note leads once sorted. The
  // sequence number stays a JSON number, while the time is a string.
  const AnswerRating rating{.seq = 2, .verdict = AnswerVerdict::bad, .rated_at_ms = "1712345678901"};
  EXPECT_EQ(tj::to_text(rating),
            R"({"seq":2,"verdict":"bad","reasons":[],"note":"","rated_at_ms":"1712345678901"})");
  EXPECT_EQ(value_text(AgentRateResponse{rating}),
            R"({"rating":{"note":"","rated_at_ms":"1712345678901","reasons":[],"seq":2,"verdict":"bad"}})");

  // Only three members are set, so the other nine show that empty strings, zeros and false are
  // written out, not skipped, in either form.
  const ContextSegment segment{.kind = "file", .path = "a.rs", .estimated_tokens = 20};
  EXPECT_EQ(
      tj::to_text(segment),
      R"({"kind":"file","path":"a.rs","start_byte":0,"end_byte":0,"start_line":0,"end_line":0,"label":"",)"
      R"("source_digest":"","detail_level":"","inclusion_reason":"","estimated_tokens":20,"truncated":false})");
  EXPECT_EQ(
      value_text(segment),
      R"({"detail_level":"","end_byte":0,"end_line":0,"estimated_tokens":20,"inclusion_reason":"","kind":"file",)"
      R"("label":"","path":"a.rs","source_digest":"","start_byte":0,"start_line":0,"truncated":false})");
  EXPECT_EQ(
      tj::to_text(ContextManifest{.tree_digest = "d"}),
      R"({"tree_digest":"d","index_version":"","budget_tokens":0,"estimated_tokens":0,"estimate_method":"",)"
      R"("segments":[],"omitted":[],"map_lines":0})");
}

TEST(AnswerRecords, TranscriptWritesEveryListAndNull) {
  // With only the id set, each list must appear as [], and memory as a full object with its own
  // zero and empty lists, not as null.
  AgentTranscript t{.task_id = "task_1"};
  EXPECT_EQ(value_text(t),
            R"({"attachments":[],"checks":[],"compactions":[],"contexts":[],"items":[],"jev_signals":[],)"
            R"("memory":{"forgot":0,"saved":[],"used":[]},"ratings":[],"task_id":"task_1"})");
  // Both prompt token counts are left unset here for the null checks below.
  t.contexts.push_back({.turn = 1, .kind = "initial"});
  t.jev_signals.push_back(
      {.decision = "intent", .outcome = "TIMEOUT", .baseline = "code", .latency_ms = 5000});
  t.memory.used.push_back({.id = "mem_1",
                           .text = "x",
                           .source = MemorySource::learned,
                           .created_at_ms = "1",
                           .updated_at_ms = "2"});
  // The value is const, and looking up a missing key with [] on a const nlohmann object is
  // undefined, so the checks below call contains before they index. It also tells a null member
  // from an absent one.
  const json v = tj::to_value(t);
  // Iteration follows the sorted keys, so the first and last entries are the lowest and highest
  // names.
  EXPECT_EQ(v.begin().key(), "attachments");
  EXPECT_EQ(std::prev(v.end()).key(), "task_id");
  EXPECT_EQ(tj::write_value(v["jev_signals"][0]),
            R"({"answer":null,"baseline":"code","confidence":null,"decision":"intent","latency_ms":5000,)"
            R"("needs_run":null,"outcome":"TIMEOUT"})");
  EXPECT_TRUE(v["contexts"][0].contains("estimated_prompt_tokens") &&
              v["contexts"][0]["estimated_prompt_tokens"].is_null());
  EXPECT_TRUE(v["contexts"][0].contains("actual_prompt_tokens") &&
              v["contexts"][0]["actual_prompt_tokens"].is_null());
  // A memory without a thread leaves the key out rather than writing null.
  EXPECT_EQ(tj::write_value(v["memory"]["used"][0]),
            R"({"created_at_ms":"1","id":"mem_1","source":"learned","text":"x","updated_at_ms":"2"})");
}

}  // namespace
}  // namespace stored_records_test

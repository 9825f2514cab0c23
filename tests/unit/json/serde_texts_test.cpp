// Every case of tests/fixtures/json/serde_texts.tsv holds an input and the
// answer serde_json gives for it (generated once by tests/fixtures/json/gen):
// the value written back, or the failure message. Our readers must agree on
// the message; where serde_json gives a position we must give the same one.
// (serde_json leaves failures found in buffered members without a position;
// our text readers always give the place where they stopped.)
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "domain/api/agent_requests.hpp"
#include "domain/api/automations.hpp"
#include "domain/api/candidates.hpp"
#include "domain/api/documents.hpp"
#include "domain/api/goals.hpp"
#include "domain/api/product.hpp"
#include "domain/api/ratings.hpp"
#include "domain/api/snapshots.hpp"
#include "domain/api/transcript.hpp"
#include "domain/api/versions.hpp"
#include "domain/json/record.hpp"
#include "domain/json/value.hpp"
#include "domain/protocol/envelope.hpp"
#include "tests/support/build_paths.hpp"

namespace fixture {

using nlohmann::json;
namespace tj = tarn_domain::json;

// Names pair with enumerators by position, so a new effort goes at the same place in both lists.
enum class ReasoningEffort : std::uint8_t { off, minimal, low, medium, high, xhigh, max };
TARN_JSON_ENUM(ReasoningEffort, "off", "minimal", "low", "medium", "high", "xhigh", "max");
enum class AgentProfile : std::uint8_t { task, build };
TARN_JSON_ENUM(AgentProfile, "task", "build");

// a may be missing, b may not. Their types also bring different ranges: 256 is too large for a and
// fits b.
struct Inner {
  std::uint8_t a = 0;
  std::int32_t b = 0;
};
TARN_JSON_RECORD(Inner, TARN_FIELD(a).defaulted(), TARN_FIELD(b));

// Brings the kinds of member together in one record: required, defaulted, optional, a list, two
// enums, a nested record, free JSON and several number types. run reads it three ways: straight
// from text, from a value, and through Wrap.
struct Sample {
  std::uint32_t seq = 0;
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<std::uint32_t> tags;
  std::optional<ReasoningEffort> effort;
  std::optional<AgentProfile> profile;
  std::optional<Inner> inner;
  std::optional<json> extra;
  // big and small reach the opposite ends of the 64-bit ranges: 18446744073709551615 for big,
  // -9223372036854775808 for small.
  std::optional<std::uint64_t> big;
  std::optional<std::int64_t> small;
  std::optional<double> ratio;
};
TARN_JSON_RECORD(Sample, TARN_FIELD(seq), TARN_FIELD(name), TARN_FIELD(note).optional(),
                 TARN_FIELD(flag).defaulted(), TARN_FIELD(tags).defaulted(), TARN_FIELD(effort).optional(),
                 TARN_FIELD(profile).optional(), TARN_FIELD(inner).optional(), TARN_FIELD(extra).optional(),
                 TARN_FIELD(big).optional(), TARN_FIELD(small).optional(), TARN_FIELD(ratio).optional());

struct Empty {};
TARN_JSON_RECORD(Empty);

// Counterpart of the strict records: a is required, but members with other names are passed over.
struct Loose {
  std::uint32_t a = 0;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Loose, TARN_FIELD(a));

using Wrap = std::variant<Sample>;
// A variant with one alternative, there to send Sample through the tagged path: the `type` member
// picks the alternative, and the other members are read from a buffer instead of straight from the
// text.
TARN_JSON_TAGGED(Wrap, "type", "sample");

// Run records as the event log holds them, read from buffered members.
namespace api = tarn_domain::api;
struct RunChanged {
  api::AgentRunInfo run;
};
// Declared by hand so that the record carries the name of the variant, `variant
// RunEvent::AgentRunChanged`, and not that of the struct. The pointer parameter serves to pick the
// overload by type; it has no name and is never read.
constexpr auto tarn_json_record(const RunChanged*) {
  using Self [[maybe_unused]] = RunChanged;
  return tj::record<RunChanged>("variant RunEvent::AgentRunChanged", true, TARN_FIELD(run));
}
struct CheckRecorded {
  api::CheckInfo check;
};
constexpr auto tarn_json_record(const CheckRecorded*) {
  using Self [[maybe_unused]] = CheckRecorded;
  return tj::record<CheckRecorded>("variant RunEvent::CheckRecorded", true, TARN_FIELD(check));
}
using RunEvent = std::variant<RunChanged, CheckRecorded>;
// Tags pair with the alternatives of RunEvent in order: `agent_run_changed` reads a RunChanged,
// `check_recorded` a CheckRecorded. Reordering one list without the other would swap them.
TARN_JSON_TAGGED(RunEvent, "type", "agent_run_changed", "check_recorded");

struct Answer {
  bool ok = false;
  std::string text;  // written back, or the message
  // Keeps its default on success, for input that is no JSON, and for envelope failures, whose
  // error is text alone.
  tj::ReadError error;
};

// Reads T straight from the text, so failures carry line and column, and writes it back in
// declared order.
template <class T>
Answer text_reader(std::string_view input) {
  auto r = tj::from_text<T>(input);
  if (!r) return {false, r.error().to_string(), r.error()};
  return {true, tj::to_text(*r), {}};
}

// Reads the JSON first and T from the resulting value. Positions are gone by the second step, so
// its messages carry none. Writing still goes through to_text, in declared order.
template <class T>
Answer value_reader(std::string_view input) {
  auto v = tj::read_value(input);
  // A fixed text in place of the parser's message: if the fixture does expect an answer for this
  // input, the comparison fails and shows BADINPUT.
  if (!v) return {false, "BADINPUT", {}};
  auto r = tj::from_value<T>(*v);
  if (!r) return {false, r.error().to_string(), r.error()};
  return {true, tj::to_text(*r), {}};
}

// Read from text, written back as a JSON value (keys in byte order).
template <class T>
Answer sorted_writer(std::string_view input) {
  auto r = tj::from_text<T>(input);
  if (!r) return {false, r.error().to_string(), r.error()};
  return {true, tj::write_value(tj::to_value(*r)), {}};
}

// The ending of a name is a contract with the test below: `_text`, `_buffered` and `_sorted` go to
// readers whose failures carry a position, `_value` to those without one. A new reader named
// against this fails the position check there. `envelope` and `value` have no such ending and are
// listed in that check by name.
Answer run(const std::string& reader, std::string_view input) {
  if (reader == "envelope") {
    auto r = tarn_domain::protocol::read_envelope(input);
    if (!r) return {false, r.error(), {}};
    return {true, tarn_domain::protocol::write_envelope(*r), {}};
  }
  if (reader == "value") {
    auto r = tj::read_value(input);
    if (!r) return {false, r.error().to_string(), r.error()};
    return {true, tj::write_value(*r), {}};
  }
  if (reader == "automation_spec_text") return text_reader<api::AutomationSpec>(input);
  if (reader == "automation_spec_value") return value_reader<api::AutomationSpec>(input);
  if (reader == "trigger_text") return text_reader<api::AutomationTrigger>(input);
  if (reader == "trigger_value") return value_reader<api::AutomationTrigger>(input);
  if (reader == "kind_text") return text_reader<api::AutomationKind>(input);
  if (reader == "notify_value") return value_reader<api::AutomationNotify>(input);
  if (reader == "schedule_value") return value_reader<api::AutomationSchedule>(input);
  if (reader == "automation_save_value") return value_reader<api::AutomationSaveRequest>(input);
  if (reader == "automation_run_value") return value_reader<api::AutomationRunRequest>(input);
  if (reader == "product_id_value") return value_reader<api::ProductIdRequest>(input);
  if (reader == "sample_text") return text_reader<Sample>(input);
  if (reader == "sample_value") return value_reader<Sample>(input);
  if (reader == "sample_buffered") return text_reader<Wrap>(input);
  if (reader == "inner_text") return text_reader<Inner>(input);
  if (reader == "inner_value") return value_reader<Inner>(input);
  if (reader == "empty_text") return text_reader<Empty>(input);
  if (reader == "loose_text") return text_reader<Loose>(input);
  if (reader == "loose_value") return value_reader<Loose>(input);
  if (reader == "effort_text") return text_reader<ReasoningEffort>(input);
  if (reader == "effort_value") return value_reader<ReasoningEffort>(input);
  if (reader == "profile_text") return text_reader<AgentProfile>(input);
  if (reader == "start_text") return text_reader<api::AgentStartRequest>(input);
  if (reader == "start_value") return value_reader<api::AgentStartRequest>(input);
  if (reader == "continue_text") return text_reader<api::AgentContinueRequest>(input);
  if (reader == "continue_value") return value_reader<api::AgentContinueRequest>(input);
  if (reader == "binding_request_value") return value_reader<api::ModelBindingRequest>(input);
  if (reader == "list_value") return value_reader<api::AgentListRequest>(input);
  if (reader == "retry_value") return value_reader<api::AgentRetryRequest>(input);
  if (reader == "goal_get_value") return value_reader<api::GoalGetRequest>(input);
  if (reader == "goal_update_value") return value_reader<api::GoalUpdateRequest>(input);
  if (reader == "versions_value") return value_reader<api::AgentVersionsRequest>(input);
  if (reader == "rate_value") return value_reader<api::AgentRateRequest>(input);
  if (reader == "rating_text") return text_reader<api::AnswerRating>(input);
  if (reader == "manifest_text") return text_reader<api::ContextManifest>(input);
  if (reader == "permissions_text") return text_reader<api::RunPermissions>(input);
  if (reader == "permissions_value") return value_reader<api::RunPermissions>(input);
  if (reader == "chat_memory_text") return text_reader<api::ChatMemory>(input);
  if (reader == "chat_memory_value") return value_reader<api::ChatMemory>(input);
  if (reader == "memory_value") return value_reader<api::Memory>(input);
  if (reader == "memory_settings_text") return text_reader<api::MemorySettings>(input);
  if (reader == "memory_settings_value") return value_reader<api::MemorySettings>(input);
  if (reader == "memory_state_sorted") return sorted_writer<api::MemoryState>(input);
  if (reader == "memory_save_value") return value_reader<api::MemorySaveRequest>(input);
  if (reader == "memory_delete_value") return value_reader<api::MemoryDeleteRequest>(input);
  if (reader == "memory_configure_value") return value_reader<api::MemoryConfigureRequest>(input);
  if (reader == "chat_memory_request_value") return value_reader<api::ChatMemoryRequest>(input);
  if (reader == "run_buffered") return text_reader<RunEvent>(input);
  if (reader == "item_text") return text_reader<api::ConversationItem>(input);
  if (reader == "goal_response_sorted") return sorted_writer<api::GoalGetResponse>(input);
  if (reader == "versions_response_sorted") return sorted_writer<api::AgentVersionsResponse>(input);
  if (reader == "restore_check_sorted") return sorted_writer<api::AgentRestoreCheck>(input);
  if (reader == "changes_sorted") return sorted_writer<api::AgentChangesResponse>(input);
  if (reader == "transcript_text") return text_reader<api::AgentTranscript>(input);
  if (reader == "transcript_sorted") return sorted_writer<api::AgentTranscript>(input);
  namespace api = tarn_domain::api;
  if (reader == "snapshot_create_value") return value_reader<api::SnapshotCreateRequest>(input);
  if (reader == "candidate_create_value") return value_reader<api::CandidateCreateRequest>(input);
  if (reader == "candidate_file_value") return value_reader<api::CandidateFileRequest>(input);
  if (reader == "candidate_apply_value") return value_reader<api::CandidateApplyRequest>(input);
  if (reader == "candidate_info_text") return text_reader<api::CandidateInfo>(input);
  if (reader == "candidate_info_value") return value_reader<api::CandidateInfo>(input);
  if (reader == "candidate_undo_value") return value_reader<api::CandidateUndoResponse>(input);
  if (reader == "document_save_value") return value_reader<api::DocumentSaveRequest>(input);
  if (reader == "document_close_value") return value_reader<api::DocumentCloseRequest>(input);
  if (reader == "document_edit_value") return value_reader<api::DocumentEditRequest>(input);
  if (reader == "text_edits_text") return text_reader<std::vector<api::TextEdit>>(input);
  // A fatal assertion cannot be used in a function that returns a value, so this records the
  // failure and goes on. The Answer returned has ok false and no text.
  ADD_FAILURE() << "unknown reader " << reader;
  return {};
}

std::string unhex(const std::string& hex) {
  std::string out;
  // Two digits make one byte: `7b7d` becomes `{}`. A lone digit at the end is dropped. Hex lets an
  // input hold tabs, line feeds and ill-formed bytes without upsetting the tab-separated lines.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The generator doubles backslashes and writes line feeds as \n.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Escapes are taken in pairs from the left, and the extra step below passes the second
    // character. So `\\n` gives a backslash and a plain n, while `\n` gives a line feed. A lone
    // backslash at the end is kept.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[i + 1] == 'n' ? '\n' : s[i + 1]);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST(SerdeTexts, EveryCaseAgrees) {
  std::ifstream in(tarn_test::source_dir() / "tests/fixtures/json/serde_texts.tsv");
  ASSERT_TRUE(in) << "fixture missing";
  static const std::regex position(R"((.*) at line (\d+) column (\d+)$)");
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    // Three fields: reader, input in hex, answer. The first two tabs split the line; the answer
    // runs to the end of it, further tabs included.
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    const std::string reader = line.substr(0, t1);
    const std::string input = unhex(line.substr(t1 + 1, t2 - t1 - 1));
    const std::string expected = unescape(line.substr(t2 + 1));
    ++cases;
    SCOPED_TRACE(reader + ": " + input.substr(0, 200));
    if (expected.starts_with("BADINPUT:")) continue;
    const Answer got = run(reader, input);
    if (expected.starts_with("OK:")) {
      // Not fatal, so one wrong case does not hide the later ones. The condition after it keeps an
      // error message from being compared with a written value.
      EXPECT_TRUE(got.ok) << got.text;
      if (got.ok) {
        EXPECT_EQ(got.text, expected.substr(3));
      }
      continue;
    }
    ASSERT_TRUE(expected.starts_with("ERR:")) << expected;
    ASSERT_FALSE(got.ok) << "read, but serde_json says: " << expected;
    const std::string want = expected.substr(4);
    std::smatch m;
    // The answer names a place, so the whole message must match, line and column included.
    if (std::regex_match(want, m, position)) {
      EXPECT_EQ(got.text, want);
    } else {
      std::smatch g;
      const bool positioned = std::regex_match(got.text, g, position);
      EXPECT_EQ(positioned ? g[1].str() : got.text, want);
      // Text readers always say where they stopped; value readers never do.
      const bool from_text = reader.ends_with("_text") || reader.ends_with("_buffered") ||
                             reader.ends_with("_sorted") || reader == "envelope" || reader == "value";
      // Cutting the place off would hide a reader that gains or loses it, so its presence is
      // checked against the kind of reader.
      EXPECT_EQ(positioned, from_text) << got.text;
    }
  }
  // Guards against a fixture cut short, which would otherwise pass with few cases. Skipped
  // BADINPUT lines are counted too.
  EXPECT_GT(cases, 650);
}

}  // namespace fixture

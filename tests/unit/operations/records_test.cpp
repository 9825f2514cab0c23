// Status texts, the small rules of planning and paging, the wire forms of the
// operation records, and the registry's one slot per task.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/api/operations.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/operations/registry.hpp"
#include "tarn-engine/src/util/offset.hpp"

namespace records_test {
namespace {

using nlohmann::json;
using namespace tarn_engine::operations;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// parse_status falls back to UNKNOWN_OUTCOME for a text it does not know, so that status is kept
// out of the round trip: its own text would give the same result whether it was recognised or not.
TEST(OperationStatusText, ParsesExactlyTheSevenFinalAndOpenTexts) {
  for (auto s : {OperationStatus::PLANNED, OperationStatus::DISPATCHING, OperationStatus::RUNNING,
                 OperationStatus::SUCCEEDED, OperationStatus::FAILED, OperationStatus::RECONCILED,
                 OperationStatus::BLOCKED})
    EXPECT_EQ(parse_status(status_str(s)), s) << status_str(s);
  EXPECT_EQ(status_str(OperationStatus::UNKNOWN_OUTCOME), "UNKNOWN_OUTCOME");
  // Matching is exact. Lower case, an empty text, a trailing space or a trailing newline each end
  // in the fallback rather than in the nearest status.
  for (const char* other : {"UNKNOWN_OUTCOME", "planned", "", "BLOCKED ", "RUNNING\n"})
    EXPECT_EQ(parse_status(other), OperationStatus::UNKNOWN_OUTCOME) << other;
  EXPECT_EQ(parse_status("BLOCKED"), OperationStatus::BLOCKED);
}

TEST(OperationRules, UnavailableTimeoutsOffsetsAndCharacters) {
  const auto e = unavailable("x");
  EXPECT_EQ(e.code, ErrorCode::SandboxUnavailable);
  EXPECT_EQ(e.retry_class, RetryClass::USER_ACTION);
  EXPECT_EQ(e.message, "x");
  EXPECT_EQ(e.details, nullptr);

  // Without a value the timeout is 600,000; a given one is held between 1 and 1,800,000. So 0 is
  // raised to 1 and means neither "default" nor "no limit", and 5,000,000 comes down to the
  // ceiling.
  EXPECT_EQ(effective_timeout(std::nullopt), 600'000u);
  EXPECT_EQ(effective_timeout(0), 1u);
  EXPECT_EQ(effective_timeout(1'800'000), 1'800'000u);
  EXPECT_EQ(effective_timeout(5'000'000), 1'800'000u);

  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // One leading plus and leading zeros are accepted, so "0007" is 7. The largest unsigned 64-bit
  // value still fits, while one more must give nothing instead of wrapping round to 0.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"+12", 12},
                                         {"0007", 7},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"-1", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"1.0", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"++1", std::nullopt},
                                         {"12a", std::nullopt}})
    EXPECT_EQ(tarn_engine::util::parse_offset(c.text), c.value) << c.text;

  // Characters, not bytes, and never half of one.
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars(std::string(2'001, 'a'), 2'000).size(), 2'000u);
  std::string wide;
  for (int i = 0; i < 2'001; ++i) wide += "\xE2\x82\xAC";  // the euro sign, 3 bytes
  // 2,000 of the 2,001 signs stay, at 3 bytes each. A limit counted in bytes would stop at 2,000
  // here.
  EXPECT_EQ(first_chars(wide, 2'000).size(), 6'000u);
}

TEST(OperationRecords, WireForms) {
  OperationInfo info;
  info.operation_id = "op_1";
  info.task_id = "task_1";
  info.attempt_epoch = "2";
  info.command = "true";
  info.status = OperationStatus::RUNNING;
  const json v = tarn_desktop_core::to_value(info);
  // The whole object is compared, so a field added, dropped or renamed fails here. Unset exit_code
  // and note are written as null rather than left out, and output_bytes travels as a string.
  EXPECT_EQ(v, (json{{"operation_id", "op_1"},
                     {"task_id", "task_1"},
                     {"attempt_epoch", "2"},
                     {"command", "true"},
                     {"status", "RUNNING"},
                     {"exit_code", nullptr},
                     {"oom_killed", false},
                     {"timed_out", false},
                     {"cancelled", false},
                     {"output_bytes", "0"},
                     {"output_truncated", false},
                     {"note", nullptr}}));

  // tag only carries the request type: T is taken from it and its value is not read. A body that
  // parses gives "<parsed>", so a refusal that fails to happen shows up as a plain text mismatch.
  auto refused = [](std::string_view method, json body, auto tag) {
    using T = decltype(tag);
    auto r = tarn_desktop_core::parse<T>(method, std::move(body));
    return r ? std::string("<parsed>") : r.error().message;
  };
  EXPECT_EQ(refused("operation.output", json{{"operation_id", "o"}, {"offset", 0}, {"limit", 1}},
                    tarn_domain::api::OperationOutputRequest{}),
            "invalid operation.output body: invalid type: integer `0`, expected a string");
  EXPECT_EQ(refused("operation.output", json{{"operation_id", "o"}, {"offset", "0"}},
                    tarn_domain::api::OperationOutputRequest{}),
            "invalid operation.output body: missing field `limit`");
  // 4294967296 is 2^32, one more than 32 unsigned bits hold. Only the start of the message is
  // fixed, by asking that it be found at position 0.
  EXPECT_EQ(refused("operation.output", json{{"operation_id", "o"}, {"offset", ""}, {"limit", 4294967296}},
                    tarn_domain::api::OperationOutputRequest{})
                .find("invalid operation.output body: invalid value: integer `4294967296`"),
            0u);
  // Parsing checks the form of a body, not its sense: an empty offset and a limit of 0 get
  // through, although parse_offset gives nothing for an empty text.
  EXPECT_EQ(refused("operation.output", json{{"operation_id", "o"}, {"offset", ""}, {"limit", 0}},
                    tarn_domain::api::OperationOutputRequest{}),
            "<parsed>");
  EXPECT_EQ(refused("operation.get", json{{"operation_id", "o"}, {"x", 1}}, tarn_domain::api::OperationRef{}),
            "invalid operation.get body: unknown field `x`, expected `operation_id`");
  auto run = tarn_desktop_core::parse<OperationRunRequest>(
      "operation.run", json{{"task_id", "t"}, {"command", "c"}, {"client_command_id", "k"}});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->timeout_ms, std::nullopt);
  // An explicit null must read the same as a missing field. Both leave timeout_ms empty, the case
  // in which effective_timeout uses its default.
  auto with_null = tarn_desktop_core::parse<OperationRunRequest>(
      "operation.run",
      json{{"task_id", "t"}, {"command", "c"}, {"timeout_ms", nullptr}, {"client_command_id", "k"}});
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->timeout_ms, std::nullopt);
}

TEST(RunningOps, OneSlotPerTaskFreedByItsGuard) {
  RunningOps ops;
  tarn_engine::CancellationToken a, b, c;
  {
    auto first = ops.take("op_a", "task_1", a);
    ASSERT_TRUE(first);
    auto second = ops.take("op_b", "task_1", b);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::Busy);
    EXPECT_EQ(second.error().retry_class, RetryClass::AFTER_BACKOFF);
    EXPECT_EQ(second.error().message, "another operation is running in this task");
    auto other = ops.take("op_c", "task_2", c);
    ASSERT_TRUE(other);
    EXPECT_TRUE(ops.task_running("task_1"));
    // The two are op_a and op_c: the refused op_b must leave no entry behind.
    EXPECT_EQ(ops.running_ops().size(), 2u);

    EXPECT_EQ(ops.cancel_task("task_1"), 1u);
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(c.is_cancelled());
    EXPECT_EQ(ops.cancel_task("task_none"), 0u);

    // Moving the guard keeps the entry; releasing twice is harmless.
    OpSlot moved = std::move(*first);
    moved.release();
    moved.release();
    EXPECT_FALSE(ops.task_running("task_1"));
    // The guard returned here is a temporary that dies at the end of this statement, which frees
    // task_1 again without a call to release.
    EXPECT_TRUE(ops.take("op_d", "task_1", b));  // freed at once by its own guard
  }
  // op_c was not released by hand; its guard went with the block above.
  EXPECT_TRUE(ops.running_ops().empty());
}

}  // namespace
}  // namespace records_test

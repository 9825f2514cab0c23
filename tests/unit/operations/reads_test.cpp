// Reading operations back on a real database: the record of a row, pages of
// its stored output, and the status writer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarn-engine/src/operations/operations.hpp"
#include "tests/support/engine_fixture.hpp"

namespace reads_test {
namespace {

using tarn_domain::api::OperationOutputResponse;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using namespace tarn_engine::operations;

class OperationReads : public tarn_test::EngineTest {
 protected:
  // A row as the runner leaves it, with `output` stored as its blob when given.
  void row(const std::string& id, const std::string& status,
           std::optional<std::string> output = std::nullopt) {
    std::string blob = "NULL", bytes = "NULL";
    if (output) {
      auto digest = engine_->storage().blobs().put(std::string_view(*output));
      ASSERT_TRUE(digest);
      tarn_test::sql(
          data(),
          fmt::format("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES ('{}', {}, 0)",
                      *digest, output->size()));
      blob = "'" + *digest + "'";
      bytes = std::to_string(output->size());
    }
    tarn_test::sql(
        data(), fmt::format("INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, "
                            "input_digest, timeout_ms, status, output_blob, output_bytes, created_at_ms, "
                            "updated_at_ms) VALUES ('{0}', 'task_x', 3, 'cc_{0}', 'vol', ' echo hi ', "
                            "'d', 1000, '{1}', {2}, {3}, 1, 1)",
                            id, status, blob, bytes));
  }
  tarn_engine::Result<OperationOutputResponse> page(const std::string& id, const std::string& offset,
                                                    std::uint32_t limit) {
    return run(engine_->operations().operation_output(id, offset, limit));
  }
  struct Page {
    std::string text, next;
    bool eof;
    std::string total;
  };
  void expect_page(const std::string& id, const std::string& offset, std::uint32_t limit, const Page& want) {
    auto got = page(id, offset, limit);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text, want.text) << offset << "/" << limit;
    EXPECT_EQ(got->next_offset, want.next) << offset << "/" << limit;
    EXPECT_EQ(got->eof, want.eof) << offset << "/" << limit;
    EXPECT_EQ(got->total_bytes, want.total) << offset << "/" << limit;
  }
};

TEST_F(OperationReads, RecordOfARow) {
  row("op_a", "RUNNING");
  auto info = run(engine_->operations().get_operation("op_a"));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->operation_id, "op_a");
  EXPECT_EQ(info->task_id, "task_x");
  EXPECT_EQ(info->attempt_epoch, "3");
  EXPECT_EQ(info->command, " echo hi ");
  EXPECT_EQ(info->status, OperationStatus::RUNNING);
  EXPECT_EQ(info->output_bytes, "0");  // NULL reads as 0
  EXPECT_EQ(info->exit_code, std::nullopt);
  EXPECT_EQ(info->note, std::nullopt);

  row("op_odd", "SOMETHING");
  EXPECT_EQ(run(engine_->operations().get_operation("op_odd"))->status, OperationStatus::UNKNOWN_OUTCOME);

  auto missing = run(engine_->operations().get_operation("op_never"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().retry_class, RetryClass::NEVER);
  EXPECT_EQ(missing.error().message, "unknown operation");
}

TEST_F(OperationReads, StatusWriterKeepsTheLocatorWhenGivenNone) {
  row("op_s", "PLANNED");
  ASSERT_TRUE(run(engine_->operations().set_status("op_s", OperationStatus::RUNNING, "cont-1")));
  ASSERT_TRUE(run(engine_->operations().set_status("op_s", OperationStatus::UNKNOWN_OUTCOME, std::nullopt)));
  EXPECT_EQ(text("SELECT locator FROM operations WHERE id = 'op_s'"), "cont-1");
  EXPECT_EQ(text("SELECT status FROM operations WHERE id = 'op_s'"), "UNKNOWN_OUTCOME");
  // A missing row is no failure.
  EXPECT_TRUE(run(engine_->operations().set_status("op_none", OperationStatus::FAILED, std::nullopt)));
}

TEST_F(OperationReads, PagesNeverSplitACharacterTheyCut) {
  row("op_run", "RUNNING");
  // Nothing recorded yet: the offset is not even looked at.
  expect_page("op_run", "not a number", 10, {"", "0", false, "0"});

  row("op_h", "SUCCEEDED", "h\xC3\xA9llo");  // 6 bytes
  const std::string fffd = "\xEF\xBF\xBD";
  expect_page("op_h", "0", 2, {"h", "1", false, "6"});
  expect_page("op_h", "0", 3, {"h\xC3\xA9", "3", false, "6"});
  expect_page("op_h", "1", 1, {"", "1", false, "6"});  // the window ends inside é
  expect_page("op_h", "2", 10, {fffd + "llo", "6", true, "6"});
  expect_page("op_h", "99", 10, {"", "6", true, "6"});
  expect_page("op_h", "+0", 100, {"h\xC3\xA9llo", "6", true, "6"});
  expect_page("op_h", "0003", 1, {"l", "4", false, "6"});
  expect_page("op_h", "0", 0, {"h", "1", false, "6"});  // limit 0 is a window of 1
  expect_page("op_h", "18446744073709551615", 5, {"", "6", true, "6"});

  for (const char* bad : {"-1", " 1", "1.5", "", "18446744073709551616"}) {
    auto r = page("op_h", bad, 5);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "offset is not a number");
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
  }
  // The row is checked before the offset.
  EXPECT_EQ(page("op_none", "x", 1).error().message, "unknown operation");
}

TEST_F(OperationReads, LongOutputsPageThroughToTheEnd) {
  // 300,000 continuation bytes are no characters at all: every page still
  // moves on, by at most three bytes less than its window.
  row("op_c", "SUCCEEDED", std::string(300'000, '\x80'));
  std::uint64_t offset = 0;
  int pages = 0;
  while (true) {
    auto r = page("op_c", std::to_string(offset), 4'000'000);
    ASSERT_TRUE(r);
    const std::uint64_t next = std::stoull(r->next_offset);
    ASSERT_GT(next, offset);
    EXPECT_LE(next - offset, MAX_PAGE_BYTES);
    EXPECT_GE(next - offset + 3, std::min<std::uint64_t>(MAX_PAGE_BYTES, 300'000 - offset));
    offset = next;
    ++pages;
    if (r->eof) break;
  }
  EXPECT_EQ(offset, 300'000u);
  EXPECT_EQ(pages, 2);

  // Windows: 1, 1 and 262,144 bytes.
  row("op_a", "SUCCEEDED", std::string(300'000, 'a'));
  EXPECT_EQ(page("op_a", "0", 0)->next_offset, "1");
  EXPECT_EQ(page("op_a", "0", 1)->next_offset, "1");
  EXPECT_EQ(page("op_a", "0", 4'000'000)->next_offset, "262144");
}

TEST_F(OperationReads, AMissingBlobIsCorruption) {
  tarn_test::sql(
      data(),
      "INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, input_digest, "
      "timeout_ms, status, output_blob, output_bytes, created_at_ms, updated_at_ms) VALUES ('op_m', "
      "'t', 1, 'cc', 'v', 'c', 'd', 1, 'SUCCEEDED', '" +
          std::string(64, 'a') + "', 3, 1, 1)");
  auto r = page("op_m", "0", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Corruption);
}

}  // namespace
}  // namespace reads_test

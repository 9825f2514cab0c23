// Putting a checkpointed version's files back compares each file again right
// before it is changed: a file edited after the plan (here at the pause point
// after the first file) stops the put-back at that file, the files before it
// stay put back and the run is not marked. A file that does not read back as
// written is corruption, with the same files left.
#include "tarn-engine/src/agent/versions/versions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/engine_fixture.hpp"

namespace versions_test {
namespace {

namespace fs = std::filesystem;
namespace versions = tarn_engine::agent::versions;
using tarn_test::read_file;
using tarn_test::write_file;

class PutBack : public tarn_test::EngineTest {
 protected:
  void TearDown() override { tarn_engine::util::set_pause_hook({}); }
  fs::path root() const { return tmp_ / "ws"; }
  // a.txt, b.txt and c.txt hold "a1"…"c1" in the project; the record puts
  // back "a0"…"c0" with `mode`.
  versions::Record three_files(std::uint32_t mode) {
    write_file(root() / "a.txt", "a1");
    write_file(root() / "b.txt", "b1");
    write_file(root() / "c.txt", "c1");
    auto ws = run(engine_->workspaces().open_workspace(root().string()));
    EXPECT_TRUE(ws) << ws.error().message;
    const auto& blobs = engine_->storage().blobs();
    versions::Record record{.task_id = "task_x",
                            .workspace_id = ws ? ws->workspace_id : std::string(),
                            .entries = {},
                            .applied_journal = {}};
    for (std::string name : {"a", "b", "c"})
      record.entries.push_back(versions::Entry{.path = name + ".txt",
                                               .before_digest = *blobs.put(name + "0"),
                                               .after_digest = tarn_engine::util::digest_hex(name + "1"),
                                               .file_mode = mode});
    return record;
  }
};

TEST_F(PutBack, AFileEditedAfterThePlanStopsThePutBackThere) {
  const versions::Record record = three_files(0600);
  ASSERT_FALSE(record.workspace_id.empty());
  int passes = 0;
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point == "put_back.file" && ++passes == 1) write_file(root() / "b.txt", "edited");
  });
  auto put = run(engine_->agent_runs().versions().put_back_record(record));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, tarn_domain::protocol::ErrorCode::ApplyConflict);
  EXPECT_EQ(put.error().message, "b.txt changed while the files were put back; it was left as it is");
  EXPECT_EQ(read_file(root() / "a.txt"), "a0");
  EXPECT_EQ(fs::status(root() / "a.txt").permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(read_file(root() / "b.txt"), "edited");
  EXPECT_EQ(read_file(root() / "c.txt"), "c1");
}

// A file that does not read back as its earlier content right after it was
// written (here replaced in that moment) is corruption: the put-back stops
// there, the files before it stay put back, the ones after are not touched.
TEST_F(PutBack, AFileThatDoesNotReadBackAsWrittenIsCorruption) {
  const versions::Record record = three_files(0644);
  ASSERT_FALSE(record.workspace_id.empty());
  int passes = 0;
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point == "put_back.written" && ++passes == 2) write_file(root() / "b.txt", "swapped");
  });
  auto put = run(engine_->agent_runs().versions().put_back_record(record));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, tarn_domain::protocol::ErrorCode::Corruption);
  EXPECT_EQ(put.error().retry_class, tarn_domain::protocol::RetryClass::NEVER);
  EXPECT_EQ(put.error().message, "b.txt does not have its earlier content");
  EXPECT_EQ(read_file(root() / "a.txt"), "a0");
  EXPECT_EQ(read_file(root() / "b.txt"), "swapped");
  EXPECT_EQ(read_file(root() / "c.txt"), "c1");
}

}  // namespace
}  // namespace versions_test

/*
 * Tests the copies of the database made before an upgrade, and the removal of orphaned blob files,
 * which depends on those copies. Most cases open a real storage in a temporary folder, plant files
 * in its backups folder, run the operation to its end and compare what is left on disk. The two
 * halves meet in the blobs: a blob listed by a copy must stay even when the live database has
 * forgotten it, and a copy that cannot be read stops the removal altogether.
 */
#include "tarn-engine/src/storage/backup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tarn-desktop-core/src/log.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;
using namespace tarn_engine::storage;
using tarn_test::DataDirFixture;
using tarn_test::run_to_end;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace backup_test {
namespace {

// Directory iteration has no fixed order; sorting lets the tests check files by position.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A storage whose database is a real, current one; backups are made from it.
struct Opened {
  // The order of the members matters. Opening the storage needs io and tmp, so both come first,
  // and destruction in reverse closes the storage before its folder is deleted.
  asio::io_context io;
  DataDirFixture tmp;
  std::shared_ptr<Storage> storage = run_to_end(io, Storage::open(tmp.path)).value();
  fs::path backups = tmp.path / "backups";

  // The version ends up in the name of the copy: 7 gives "pre-upgrade-v7-" and a stamp.
  Result<void> backup(std::int64_t version) {
    return run_to_end(io, backup::backup_before_upgrade(storage->pool(), tmp.path, version));
  }
  // By default the content is not a database, which is enough where only the name counts. The
  // backups folder is made on demand, so a test that plants nothing starts without one.
  void plant(const std::string& name, const std::string& content = "not a database") {
    fs::create_directories(backups);
    std::ofstream(backups / name) << content;
  }
  // Puts a row for the digest into the live database, apart from the blob file itself. The size
  // and time are fillers.
  void register_blob(const std::string& digest) {
    auto reg = [](Connection& c, const std::string& digest) {
      return c.execute("INSERT INTO blobs (digest, size, created_at_ms) VALUES (?, 0, 0)", digest);
    };
    ASSERT_TRUE(run_to_end(io, storage->read(reg, digest)));
  }
};

}  // namespace

// The stamp is what follows the last hyphen, without the last extension. Anything that is not
// wholly a number, or too large for 64 bits, gives 0, which retention treats as the oldest.
TEST(BackupStamp, ReadsTheLastPieceOfTheName) {
  struct Case {
    const char* name;
    std::uint64_t stamp;
  } cases[] = {
      {"pre-upgrade-v27-1700000000000.db", 1700000000000ull},
      {"pre-upgrade-v27-+42.db", 42},
      {"pre-upgrade-v27-5", 5},
      {"pre-upgrade-v27-5.db.bak", 0},  // only the last extension goes: "5.db" is no number
      {"pre-upgrade-junk.txt", 0},
      {"pre-upgrade-v27-.db", 0},
      {"pre-upgrade-v27-99999999999999999999999.db", 0},
      {"pre-upgrade-v27-12ab.db", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::backup_stamp(c.name), c.stamp) << c.name;
}

TEST(BackupBeforeUpgrade, KeepsTheNewCopyAndTheTwoNewestOthers) {
  Opened o;
  // Stamps 1 to 5, so 4 and 5 are the two newest of the old copies.
  for (int stamp = 1; stamp <= 5; ++stamp) o.plant("pre-upgrade-v3-" + std::to_string(stamp) + ".db");
  o.plant("pre-upgrade-notes.txt");  // stamp 0: the first to go
  o.plant("unrelated.db");           // never counted, deleted or read
  ASSERT_TRUE(o.backup(7));
  auto files = listing(o.backups);
  // The new copy, stamps 4 and 5, and the unrelated file. The checks by position below follow the
  // sorted names.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], "pre-upgrade-v3-4.db");
  EXPECT_EQ(files[1], "pre-upgrade-v3-5.db");
  EXPECT_TRUE(files[2].starts_with("pre-upgrade-v7-"));
  EXPECT_EQ(files[3], "unrelated.db");
  // The copy is a complete database that opens read-only.
  auto copy = Connection::open(o.backups / files[2], OpenMode::ReadOnly).value();
  // The number of rows a freshly opened storage has in this table; it changes when the table gains
  // rows.
  EXPECT_EQ(copy.query_one<std::int64_t>("SELECT count(*) FROM schema_versions").value(), 30);
}

TEST(BackupBeforeUpgrade, ClockSetBackStillKeepsTheCopyJustMade) {
  Opened o;
  // These stamps lie far in the future, so the copy made now has the lowest stamp of all. Sorting
  // by stamp alone would delete the very copy the upgrade needs.
  for (const char* s : {"9000000000001", "9000000000002", "9000000000003"})
    o.plant(std::string("pre-upgrade-v3-") + s + ".db");
  ASSERT_TRUE(o.backup(9));
  auto files = listing(o.backups);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "pre-upgrade-v3-9000000000002.db");
  EXPECT_EQ(files[1], "pre-upgrade-v3-9000000000003.db");
  EXPECT_TRUE(files[2].starts_with("pre-upgrade-v9-"));
}

TEST(BackupBeforeUpgrade, FailuresNameTheirStep) {
  Opened o;
  o.storage.reset();
  {
    DataDirFixture t;
    // A plain file already has the folder's name, so the folder cannot be created.
    std::ofstream(t.path / "backups") << "a file where the folder goes";
    // The pool comes from a working storage in another folder, so the directory is the one thing
    // that can fail.
    Opened p;
    auto r = run_to_end(p.io, backup::backup_before_upgrade(p.storage->pool(), t.path, 3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cannot create backup directory: ")) << r.error().message;
  }
  {
    Opened p;
    // The copy cannot be made (here: no connection to make it with); retention never runs.
    p.plant("pre-upgrade-v1-1.db");
    p.plant("pre-upgrade-v1-2.db");
    p.plant("pre-upgrade-v1-3.db");
    // A closed pool refuses to hand out a connection, so the copy fails at its first need.
    p.storage->pool()->close();
    auto r = p.backup(3);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("backup before upgrade failed (nothing was changed): "))
        << r.error().message;
    EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::StorageUnavailable);
    // Retention would have left two of these three. That all are still there shows old copies are
    // not given up before a new one exists.
    EXPECT_EQ(listing(p.backups).size(), 3u);
  }
}

TEST(CollectGarbage, KeepsLiveAndCopyListedBlobsAndRemovesOldOrphans) {
  tarn_desktop_core::take_engine_lines();  // the line as tarn-core writes it
  Opened o;
  const auto& store = o.storage->blobs();
  auto live = store.put("live").value();
  auto in_copy = store.put("only a pre-upgrade copy lists me").value();
  auto orphan = store.put("orphan").value();
  auto young = store.put("young orphan").value();
  // Registered, copied and then deleted from the live database: from here on this digest is listed
  // in the copy alone.
  o.register_blob(in_copy);
  ASSERT_TRUE(o.backup(5));  // the copy lists in_copy
  auto forget = [](Connection& c, const std::string& digest) {
    return c.execute("DELETE FROM blobs WHERE digest = ?", digest);
  };
  ASSERT_TRUE(run_to_end(o.io, o.storage->read(forget, in_copy)));
  // Registered after the backup, so this one is listed in the live database alone.
  o.register_blob(live);
  // 61 and 59 minutes lie on either side of the one-hour age limit. The files have just been
  // written, so their times must be set by hand.
  auto old = fs::file_time_type::clock::now() - std::chrono::minutes(61);
  for (const auto& d : {live, in_copy, orphan}) fs::last_write_time(store.path_of(d), old);
  fs::last_write_time(store.path_of(young), fs::file_time_type::clock::now() - std::chrono::minutes(59));

  testing::internal::CaptureStderr();
  auto removed = run_to_end(o.io, backup::collect_garbage(*o.storage));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed) << removed.error().message;
  // Four files, one removed: live is kept by its row, in_copy by the copy and young by its age.
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(err, "[tarn-core] removed 1 orphaned blob files\n");
  EXPECT_TRUE(fs::exists(store.path_of(live)));
  EXPECT_TRUE(fs::exists(store.path_of(in_copy)));
  EXPECT_FALSE(fs::exists(store.path_of(orphan)));
  EXPECT_TRUE(fs::exists(store.path_of(young)));

  // Nothing to remove: nothing is written.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_to_end(o.io, backup::collect_garbage(*o.storage)).value(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CollectGarbage, AnUnreadableCopyStopsCollection) {
  Opened o;
  auto orphan = o.storage->blobs().put("orphan").value();
  // Well past the age limit, so youth cannot be the reason the file stays.
  fs::last_write_time(o.storage->blobs().path_of(orphan),
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  // The name has no .db ending and still counts as a copy.
  o.plant("pre-upgrade-garbage");  // not a database: the copies cannot be read completely
  // No value means "unknown", which differs from an empty set: with an empty set the collector
  // would go on and delete.
  EXPECT_FALSE(run_to_end(o.io, backup::upgrade_backup_blobs(o.tmp.path)).has_value());
  // Stopping is not an error for the caller: the result is a success with zero files removed.
  EXPECT_EQ(run_to_end(o.io, backup::collect_garbage(*o.storage)).value(), 0u);
  EXPECT_TRUE(fs::exists(o.storage->blobs().path_of(orphan)));
  // Without a backups folder the answer is the empty set.
  fs::remove_all(o.backups);
  EXPECT_EQ(run_to_end(o.io, backup::upgrade_backup_blobs(o.tmp.path)),
            std::optional<backup::DigestSet>(backup::DigestSet{}));
  // The same orphan now goes, which shows that the unreadable copy was what held it back.
  EXPECT_EQ(run_to_end(o.io, backup::collect_garbage(*o.storage)).value(), 1u);
}
}  // namespace backup_test

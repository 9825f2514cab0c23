// The schema that the 30 migrations build, checked against the documented
// tables (expected_schema.txt), from a new database and from every earlier
// version, plus the data statements and the constraints the tables promise.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tarn-engine/src/storage/backup.hpp"
#include "tarn-engine/src/storage/migrations.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/unit/storage/fixture.hpp"
#include "tests/unit/storage/schema_describe.hpp"

using namespace tarn_engine;
using namespace tarn_engine::storage;
using tarn_test::DataDirFixture;
using tarn_test::run_to_end;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace schema_test {
namespace {

// Every call opens a new connection to tarn.db in the given directory and creates the file if it
// is absent. The tests use it to prepare a database before Storage opens it and to inspect the
// result afterwards, with the engine's own settings in force. A failure to apply those settings is
// recorded without ending the test.
Connection connect(const fs::path& dir) {
  auto c = Connection::open(dir / "tarn.db", OpenMode::ReadWriteCreate).value();
  EXPECT_TRUE(c.apply_engine_settings());
  return c;
}

// A database as an older engine left it: exactly the given versions applied.
void make_db_at(const fs::path& dir, const std::set<std::int64_t>& versions) {
  // The data directory may already exist, and create_directories accepts that.
  fs::create_directories(dir);
  auto c = connect(dir);
  // The version table is made even when no versions are asked for, so starting from version 0
  // means a file with an empty schema_versions table, not a missing file. A failed ASSERT returns
  // from this helper only; the calling test carries on.
  ASSERT_TRUE(c.exec_script(
      "CREATE TABLE schema_versions (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL)"));
  // The order of application is that of migrations(); the set only filters it. A number in the set
  // that no migration carries is passed over silently.
  for (const auto& m : migrations()) {
    if (!versions.contains(m.version)) continue;
    auto r = c.exec_script(m.script);
    ASSERT_TRUE(r) << m.version << ": " << r.error().text;
    // The version is recorded only after its script has run. The fixed time of 1 marks rows
    // written here, as opposed to those written by a real upgrade.
    ASSERT_TRUE(c.execute("INSERT INTO schema_versions (version, applied_at_ms) VALUES (?, 1)", m.version));
  }
}

// The range includes v: upto(3) gives 1, 2 and 3, and upto(0) gives an empty set.
std::set<std::int64_t> upto(std::int64_t v) {
  std::set<std::int64_t> s;
  for (std::int64_t i = 1; i <= v; ++i) s.insert(i);
  return s;
}

std::string master_sql(Connection& c) {
  std::string out;
  // SQLite keeps a NULL sql for the indexes it makes itself for UNIQUE and PRIMARY KEY, so
  // coalesce turns those into empty text and they still appear by name.
  auto st = c.query("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name").value();
  while (st.step().value()) out += st.row().text(0) + " " + st.row().text(1) + ": " + st.row().text(2) + "\n";
  return out;
}

// Returns bare file names. A missing backups directory counts as no copies, and the sort is needed
// because directory iteration has no defined order.
std::vector<std::string> backups_of(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir / "backups")) return out;
  for (auto& e : fs::directory_iterator(dir / "backups")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the opening coroutine to its end on an io_context of its own, so the tests can stay
// synchronous. Where a test writes ASSERT_TRUE(open_storage(...)), the returned pointer is a
// temporary that is dropped within that statement, before the test connects by itself.
Result<std::shared_ptr<Storage>> open_storage(const fs::path& dir) {
  asio::io_context io;
  return run_to_end(io, Storage::open(dir));
}

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// emptiness.
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Schema, NewDatabaseHasTheDocumentedTablesColumnsKeysAndIndexes) {
  DataDirFixture tmp;
  ASSERT_TRUE(open_storage(tmp.path));
  auto c = connect(tmp.path);
  // The expected text is read from the source tree, so a migration that changes what
  // describe_schema prints needs the same change in expected_schema.txt.
  std::string expected = read_file(tarn_test::source_dir() / "tests/unit/storage/expected_schema.txt");
  // Stops on a missing or empty file here, where the cause is plain, and not at a mismatch over
  // the entire schema.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(tarn_test::describe_schema(c), expected);
  auto fts = c.query_one<std::string>("SELECT sql FROM sqlite_master WHERE name = 'search_index'").value();
  EXPECT_NE(fts.find("tokenize = 'unicode61 remove_diacritics 2'"), std::string::npos);
  // One row is expected for each migration. The number is written out, so adding a migration means
  // raising it here as well as in the gap test below.
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM schema_versions").value(), 30);
}

TEST(Schema, EveryEarlierVersionMigratesToTheSameSchema) {
  DataDirFixture fresh;
  ASSERT_TRUE(open_storage(fresh.path));
  auto fc = connect(fresh.path);
  const std::string want_desc = tarn_test::describe_schema(fc);
  const std::string want_sql = master_sql(fc);
  for (std::int64_t v = 0; v < SCHEMA_VERSION; ++v) {
    SCOPED_TRACE(testing::Message() << "from version " << v);
    DataDirFixture tmp;
    make_db_at(tmp.path, upto(v));
    auto s = open_storage(tmp.path);
    ASSERT_TRUE(s) << s.error().message;
    // Clears the shared pointer inside the result, so this test no longer holds the Storage when
    // it opens the file through its own connection.
    s->reset();
    auto c = connect(tmp.path);
    EXPECT_EQ(tarn_test::describe_schema(c), want_desc);
    EXPECT_EQ(master_sql(c), want_sql);
    auto copies = backups_of(tmp.path);
    // At version 0 the file and its empty version table exist, but no migration is recorded, and
    // no copy is expected.
    if (v == 0) {
      EXPECT_TRUE(copies.empty());
    } else {
      // One copy is expected per upgrade, however many migrations it runs: going from version 1
      // applies 29 of them and still leaves a single file. The dash after the number in the name
      // check keeps v1 from matching v12.
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_TRUE(copies[0].starts_with("pre-upgrade-v" + std::to_string(v) + "-")) << copies[0];
      // The copy is a complete database of the old version that opens read-only.
      auto copy = Connection::open(tmp.path / "backups" / copies[0], OpenMode::ReadOnly).value();
      // The highest version in the copy is still the old one, which shows that it was taken before
      // the first new migration was recorded.
      EXPECT_EQ(copy.query_one<std::int64_t>("SELECT max(version) FROM schema_versions").value(), v);
      EXPECT_FALSE(copy.exec_script("CREATE TABLE t (x)"));
    }
  }
}

TEST(Schema, MissingVersionInTheMiddleIsAppliedAndTheCopyNamesTheHighest) {
  DataDirFixture tmp;
  // Versions 1 to 30 without 12. The highest recorded version is already the current one, so an
  // upgrade that looked only at the maximum would find nothing to do.
  auto versions = upto(30);
  versions.erase(12);
  make_db_at(tmp.path, versions);
  ASSERT_TRUE(open_storage(tmp.path));
  auto c = connect(tmp.path);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM schema_versions").value(), 30);
  // The count above shows only that version 12 was recorded; looking for the object by name checks
  // the schema itself.
  EXPECT_TRUE(
      c.query_optional<std::string>("SELECT name FROM sqlite_master WHERE name = 'jev_signals'").value());
  auto copies = backups_of(tmp.path);
  ASSERT_EQ(copies.size(), 1u);
  // The name carries the highest recorded version, 30, and neither the missing 12 nor the 29 rows
  // that were present.
  EXPECT_TRUE(copies[0].starts_with("pre-upgrade-v30-"));
}

// The upgrade that keeps game jobs' listed requests apart fills them for the
// jobs already there: without the document, as the list showed them.
TEST(Schema, GameJobsKeptBeforeGetTheirListedRequests) {
  DataDirFixture tmp;
  // Stops at 28 so that the upgrade under test still has to run over the rows inserted below.
  make_db_at(tmp.path, upto(28));
  {
    // The block ends this connection before Storage opens the same file.
    auto c = connect(tmp.path);
    ASSERT_TRUE(c.exec_script("PRAGMA foreign_keys=OFF"));
    // Three shapes of request: one with a snapshot document, one whose snapshot is null, and one
    // that is not JSON. The id is bound a second time as the command id because one owner may not
    // use the same command id twice.
    for (const auto& [id, request] : std::vector<std::pair<std::string, std::string>>{
             {"a", R"({"kind":"save","snapshot":{"layouts":[1]},"summary":"s"})"},
             {"b", R"({"kind":"restore","snapshot":null})"},
             {"c", "not json"}})
      ASSERT_TRUE(c.execute(
          "INSERT INTO "
          "game_jobs(id,project_id,owner,kind,state,base_revision,request_digest,request,command_id,"
          "created_at_ms,updated_at_ms) VALUES(?,'p','local','save','QUEUED',0,'d',?,?,1,1)",
          id, request, id));
  }
  ASSERT_TRUE(open_storage(tmp.path));
  auto c = connect(tmp.path);
  const auto listed = [&](const std::string& id) {
    return c.query_one<std::string>("SELECT listed_request FROM game_jobs WHERE id=?", id).value();
  };
  // Only a snapshot that holds a document is taken out. For job b the key stays with its null, and
  // for job c the unparsable text becomes the JSON text null, so one bad row does not stop the
  // upgrade.
  EXPECT_EQ(listed("a"), R"({"kind":"save","summary":"s"})");
  EXPECT_EQ(listed("b"), R"({"kind":"restore","snapshot":null})");
  EXPECT_EQ(listed("c"), "null");
}

// Opens the same database twice and expects the second opening to change neither the schema nor
// the version rows, and to make no copy.
TEST(Schema, CurrentDatabaseIsLeftAlone) {
  DataDirFixture tmp;
  ASSERT_TRUE(open_storage(tmp.path));
  std::string before;
  {
    auto c = connect(tmp.path);
    // The sum of the application times is added because the schema text alone would not reveal a
    // version row written again with a new time.
    before =
        master_sql(c) +
        std::to_string(c.query_one<std::int64_t>("SELECT sum(applied_at_ms) FROM schema_versions").value());
  }
  ASSERT_TRUE(open_storage(tmp.path));
  auto c = connect(tmp.path);
  EXPECT_EQ(
      master_sql(c) +
          std::to_string(c.query_one<std::int64_t>("SELECT sum(applied_at_ms) FROM schema_versions").value()),
      before);
  EXPECT_TRUE(backups_of(tmp.path).empty());
}

TEST(Schema, FailedMigrationLeavesNoTraceAndKeepsEarlierOnes) {
  DataDirFixture tmp;
  // The first two migrations are the real ones. The third creates a table successfully and fails
  // on its next statement, so there is work to undo when the error comes.
  std::vector<Migration> list(migrations().begin(), migrations().begin() + 2);
  list.push_back({3, "CREATE TABLE half_done (x); INSERT INTO no_such_table VALUES (1);"});
  asio::io_context io;
  // The pool is built by hand because this test passes its own list to migrate, which
  // Storage::open does not take.
  PoolOptions options;
  options.file = tmp.path / "tarn.db";
  auto pool = Pool::create(options);
  auto r = run_to_end(io, migrate(pool, tmp.path, list));
  ASSERT_FALSE(r);
  // The message joins the number of the failing migration with SQLite's own text, while the code
  // tells callers that the storage cannot be used.
  EXPECT_EQ(r.error().message, "migration 3 failed: no such table: no_such_table");
  EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::StorageUnavailable);
  // The pool is closed and this test's reference to it dropped before the file is examined through
  // a separate connection.
  pool->close();
  pool.reset();
  // The rollback of the dropped transaction runs on the blocking pool; a new
  // connection waits for its lock like any writer would.
  auto c = connect(tmp.path);
  // Versions 1 and 2 remain although 3 failed, so an error undoes the failing migration and not
  // the whole run.
  EXPECT_EQ(c.query_column<std::int64_t>("SELECT version FROM schema_versions ORDER BY version").value(),
            (std::vector<std::int64_t>{1, 2}));
  ASSERT_TRUE(c.exec_script("BEGIN IMMEDIATE; ROLLBACK;"));  // waits for the rollback to finish
  // The CREATE TABLE had succeeded before the failing INSERT, so the table's absence shows that
  // the script was rolled back as a unit.
  EXPECT_FALSE(
      c.query_optional<std::string>("SELECT name FROM sqlite_master WHERE name = 'half_done'").value());
}

namespace {

// Inserts a task with the workspace and snapshot it refers to. Those two are shared, and OR IGNORE
// lets the helper run repeatedly in one database; a repeated task id still fails. It runs against
// versions 16, 23, 24 and the current one, so every column named here must exist in all of them.
void insert_task(Connection& c, const std::string& id) {
  ASSERT_TRUE(
      c.exec_script("INSERT OR IGNORE INTO workspaces (id, root_path, name, created_at_ms, "
                    "last_opened_at_ms) VALUES ('ws', '/w', 'w', 0, 0);"
                    "INSERT OR IGNORE INTO snapshots (id, workspace_id, manifest_digest, source, "
                    "created_at_ms, info) VALUES ('snap', 'ws', 'd', 's', 0, '{}');"));
  ASSERT_TRUE(c.execute(
      "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, attempt_epoch, "
      "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) VALUES (?, 'ws', 'snap', 'r', "
      "'RUNNING', 0, 0, 'o', 'i', 0, 0, 0)",
      id));
}

// Adds the run after its task, which it refers to. The columns left out take their defaults, and
// the tests below rely on that. The column list must also fit version 16, the oldest schema this
// is used on.
void insert_run(Connection& c, const std::string& id) {
  insert_task(c, id);
  ASSERT_TRUE(
      c.execute("INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
                "allow_exec, state, "
                "created_at_ms, updated_at_ms) VALUES (?, 'p', 'e', 'm', 0, 't', 1, 'RUNNING', 0, 0)",
                id));
}

}  // namespace

TEST(SchemaData, Migration17MakesEachEarlierRunItsOwnThread) {
  DataDirFixture tmp;
  // At version 16 the runs are stored without any thread, and the upgrade has to supply one.
  make_db_at(tmp.path, upto(16));
  {
    auto c = connect(tmp.path);
    insert_run(c, "task_a");
    insert_run(c, "task_b");
  }
  ASSERT_TRUE(open_storage(tmp.path));
  auto c = connect(tmp.path);
  auto st =
      c.query("SELECT task_id, thread_id, auto_apply, apply_state FROM agent_runs ORDER BY task_id").value();
  // The query sorts by task id, so the rows arrive in the order of this list. Each run's thread id
  // must equal its own task id, with automatic applying off and no apply state.
  for (const char* id : {"task_a", "task_b"}) {
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.row().text(0), id);
    EXPECT_EQ(st.row().text(1), id);
    EXPECT_EQ(st.row().i64(2), 0);
    EXPECT_TRUE(st.row().is_null(3));
  }
}

TEST(SchemaData, Migration24MarksRunsWhoseRecordedUsageLacksAValidCost) {
  // Each case becomes one run, and its usage texts become that run's model calls. A single call
  // without a valid cost is enough: in "cost missing" the first call has cost 1 and the second has
  // none, so the flag goes from 1 to 0. A NULL usage does not count against the run.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> usages;  // one model call each
    // Set explicitly before the upgrade, so that values other than the default can be tried: 0
    // stays 0, and 7 is reset to 0 like a 1.
    std::int64_t usage_complete_before;
    std::int64_t expect;
  } cases[] = {
      {"non-negative numbers", {R"({"cost":0})", R"({"cost":0.25})"}, 1, 1},
      {"null usage is unknown, not a missing cost", {std::nullopt}, 1, 1},
      {"no calls", {}, 1, 1},
      {"cost missing", {R"({"cost":1})", R"({"prompt_tokens":3})"}, 1, 0},
      {"cost null", {R"({"cost":null})"}, 1, 0},
      {"cost as text", {R"({"cost":"0.1"})"}, 1, 0},
      {"negative cost", {R"({"cost":-0.01})"}, 1, 0},
      {"usage not an object", {"[1,2]"}, 1, 0},
      {"malformed usage text", {"{not json"}, 1, 0},
      {"only non-zero values change", {R"({"prompt_tokens":3})"}, 0, 0},
      {"a value other than 1 counts as non-zero", {R"({"x":1})"}, 7, 0},
  };
  DataDirFixture tmp;
  make_db_at(tmp.path, upto(23));
  {
    auto c = connect(tmp.path);
    int n = 0;
    for (const auto& k : cases) {
      // The run's id comes from the position of its case, and the checking loop counts the same
      // way. Both loops must walk the array in the same order.
      std::string id = "task_" + std::to_string(n++);
      insert_run(c, id);
      ASSERT_TRUE(c.execute("UPDATE agent_runs SET usage_complete = ? WHERE task_id = ?",
                            k.usage_complete_before, id));
      int call = 0;
      for (const auto& u : k.usages) {
        // The call id joins the run's id and a counter, as in task_3_0 and task_3_1, which keeps
        // it unique across runs. An empty optional is bound as NULL.
        ASSERT_TRUE(c.execute(
            "INSERT INTO model_calls (id, task_id, turn, model_requested, outcome, usage, started_at_ms) "
            "VALUES (?, ?, 0, 'm', 'ok', ?, 0)",
            id + "_" + std::to_string(call++), id, u));
      }
    }
  }
  auto s = open_storage(tmp.path);
  ASSERT_TRUE(s) << s.error().message;  // one malformed value must not fail the open
  auto c = connect(tmp.path);
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto v = c.query_one<std::int64_t>("SELECT usage_complete FROM agent_runs WHERE task_id = ?",
                                       "task_" + std::to_string(n++));
    EXPECT_EQ(v.value(), k.expect);
  }
}

TEST(SchemaData, Migration25MarksRunsThatUsedWebSearch) {
  // An expected 0 means that web search was used. It counts as a tool item of that name or as an
  // element of an assistant's tool_calls array, even without a result. A user item with the same
  // name does not count, and neither does a tool_calls object that is not an array.
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::int64_t expect;
  } cases[] = {
      {"tool result of web_search", {R"({"role":"tool","name":"web_search","content":"x"})"}, 0},
      {"assistant call without a result",
       {R"({"role":"assistant","tool_calls":[{"id":"1","name":"read_file"},{"id":"2","name":"web_search"}]})"},
       0},
      {"other tools only",
       {R"({"role":"tool","name":"read_file"})", R"({"role":"assistant","tool_calls":[{"name":"shell"}]})"},
       1},
      {"user text naming it", {R"({"role":"user","content":"web_search","name":"web_search"})"}, 1},
      {"tool_calls not an array", {R"({"role":"assistant","tool_calls":{"name":"web_search"}})"}, 1},
      {"tool_calls with odd elements",
       {R"({"role":"assistant","tool_calls":["web_search",3,null,{"name":"web_search"}]})"},
       0},
      {"malformed item beside a good one", {"{broken", R"({"role":"tool","name":"web_search"})"}, 0},
      {"malformed item alone", {"{broken"}, 1},
  };
  DataDirFixture tmp;
  make_db_at(tmp.path, upto(24));
  {
    auto c = connect(tmp.path);
    int n = 0;
    for (const auto& k : cases) {
      std::string id = "task_" + std::to_string(n++);
      // The flag is not set here, so the cases that expect 1 rest on the column's default.
      insert_run(c, id);
      int seq = 0;
      for (const auto& item : k.items) {
        ASSERT_TRUE(
            c.execute("INSERT INTO conversation_items (task_id, seq, item, at_ms) VALUES (?, ?, ?, 0)", id,
                      seq++, item));
      }
    }
  }
  auto s = open_storage(tmp.path);
  // Some stored items are not JSON at all, and the upgrade has to pass over them: one beside a
  // real search must not hide it, and one alone must not clear the flag.
  ASSERT_TRUE(s) << s.error().message;
  auto c = connect(tmp.path);
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.query_one<std::int64_t>("SELECT usage_complete FROM agent_runs WHERE task_id = ?",
                                        "task_" + std::to_string(n++))
                  .value(),
              k.expect);
  }
}

TEST(SchemaConstraints, RefusedAndAcceptedRows) {
  DataDirFixture tmp;
  ASSERT_TRUE(open_storage(tmp.path));
  auto c = connect(tmp.path);
  // The delivery outcome cases are UPDATE statements, and they need a row to act on: over an empty
  // table even the refused value would succeed.
  insert_run(c, "task_1");
  // The two revisions in the repeated job case carry this digest. It is stored as a blob first, so
  // the digest they name exists and the repeated job is what sets them apart from valid rows.
  const std::string D = std::string(64, 'a');
  ASSERT_TRUE(c.execute("INSERT INTO blobs (digest, size, created_at_ms) VALUES (?, 1, 0)", D));
  // The parent rows that the cases refer to. A refused case checks only that its statement failed,
  // not why, so a missing parent could make it pass for the wrong reason.
  ASSERT_TRUE(c.exec_script(
      "INSERT INTO model_calls (id, task_id, turn, model_requested, outcome, started_at_ms) VALUES "
      "('call_1', 'task_1', 0, 'm', 'ok', 0);"
      "INSERT INTO mcp_servers (name, image, command, created_at_ms) VALUES ('srv', 'img', '[]', 0);"
      "INSERT INTO connectors (key, name, via, state, created_at_ms, updated_at_ms) VALUES ('c1', 'C', "
      "'composio', 'added', 0, 0);"
      "INSERT INTO connectors (key, name, via, state, created_at_ms, updated_at_ms) VALUES ('c2', 'C', "
      "'composio', 'added', 0, 0);"
      "INSERT INTO game_projects (id, owner, workspace_id, name, engine_revision, created_at_ms, "
      "updated_at_ms) VALUES ('gp', 'me', 'ws', 'g', 'r', 0, 0);"));
  // The order matters, since accepted rows stay for the cases after them: document d1 takes path
  // p1, which is why d2 is then refused. The preferences row with id 2 is tried while the table is
  // empty, so it is the id that is refused and not a second row.
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  } cases[] = {
      {"second preferences row", "INSERT INTO preferences (id, value, version) VALUES (2, '{}', 1)", false},
      {"the one preferences row", "INSERT INTO preferences (id, value, version) VALUES (1, '{}', 1)", true},
      {"document with an unknown base blob",
       "INSERT INTO documents (id, workspace_id, path, base_blob, has_bom, line_ending, revision, "
       "saved_revision) VALUES ('d0', 'ws', 'p0', 'nope', 0, 'lf', 0, 0)",
       false},
      {"document with a null base blob",
       "INSERT INTO documents (id, workspace_id, path, base_blob, has_bom, line_ending, revision, "
       "saved_revision) VALUES ('d1', 'ws', 'p1', NULL, 0, 'lf', 0, 0)",
       true},
      {"second document on the same path",
       "INSERT INTO documents (id, workspace_id, path, has_bom, line_ending, revision, saved_revision) "
       "VALUES ('d2', 'ws', 'p1', 0, 'lf', 0, 0)",
       false},
      {"snapshot file with an unknown blob",
       "INSERT INTO snapshot_files (snapshot_id, path, blob_digest, byte_length, file_mode, encoding, "
       "source_kind) VALUES ('snap', 'a', 'nope', 0, 420, 'utf8', 'disk')",
       false},
      {"same workspace root twice",
       "INSERT INTO workspaces (id, root_path, name, created_at_ms, last_opened_at_ms) VALUES ('ws2', '/w', "
       "'w', 0, 0)",
       false},
      {"same client command id twice",
       "INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, input_digest, "
       "timeout_ms, status, created_at_ms, updated_at_ms) VALUES ('op1', 'task_1', 0, 'cc', 'v', 'c', 'd', "
       "0, 'PLANNED', 0, 0), ('op2', 'task_1', 0, 'cc', 'v', 'c', 'd', 0, 'PLANNED', 0, 0)",
       false},
      {"delivery outcome CANCELLED", "UPDATE agent_runs SET delivery_outcome = 'CANCELLED'", false},
      {"delivery outcome SUCCEEDED", "UPDATE agent_runs SET delivery_outcome = 'SUCCEEDED'", true},
      {"delivery outcome null", "UPDATE agent_runs SET delivery_outcome = NULL", true},
      {"budget limit 0",
       "INSERT INTO task_spend_budgets (task_id, limit_micros, created_at_ms) VALUES ('task_1', 0, 0)",
       false},
      {"budget limit 1.5",
       "INSERT INTO task_spend_budgets (task_id, limit_micros, created_at_ms) VALUES ('task_1', 1.5, 0)",
       false},
      {"budget negative spend",
       "INSERT INTO task_spend_budgets (task_id, limit_micros, spent_micros, created_at_ms) VALUES "
       "('task_1', 5, -1, 0)",
       false},
      {"budget bad state",
       "INSERT INTO task_spend_budgets (task_id, limit_micros, state, created_at_ms) VALUES ('task_1', 5, "
       "'CLOSED', 0)",
       false},
      {"budget without a run",
       "INSERT INTO task_spend_budgets (task_id, limit_micros, created_at_ms) VALUES ('task_x', 5, 0)",
       false},
      {"budget",
       "INSERT INTO task_spend_budgets (task_id, limit_micros, created_at_ms) VALUES ('task_1', 5, 0)", true},
      {"reservation of 0",
       "INSERT INTO model_call_reservations (call_id, task_id, maximum_micros) VALUES ('call_1', 'task_1', "
       "0)",
       false},
      {"reservation bad state",
       "INSERT INTO model_call_reservations (call_id, task_id, maximum_micros, state) VALUES ('call_1', "
       "'task_1', 1, 'DONE')",
       false},
      {"reservation for an unknown call",
       "INSERT INTO model_call_reservations (call_id, task_id, maximum_micros) VALUES ('call_x', 'task_1', "
       "1)",
       false},
      {"reservation with null charge",
       "INSERT INTO model_call_reservations (call_id, task_id, maximum_micros, charged_micros) VALUES "
       "('call_1', 'task_1', 1, NULL)",
       true},
      {"same exposed name in one connector",
       "INSERT INTO connector_tools (connector, name, exposed, input_schema, read_only, schema_digest, "
       "seen_at_ms) VALUES ('c1', 'a', 'x', '{}', 0, 'd', 0), ('c1', 'b', 'x', '{}', 0, 'd', 0)",
       false},
      {"same exposed name in two connectors",
       "INSERT INTO connector_tools (connector, name, exposed, input_schema, read_only, schema_digest, "
       "seen_at_ms) VALUES ('c1', 'a', 'x', '{}', 0, 'd', 0), ('c2', 'a', 'x', '{}', 0, 'd', 0)",
       true},
      {"skill version twice",
       "INSERT INTO skills (name, version, body, digest, created_at_ms) VALUES ('s', '1', 'b', 'd', 0), "
       "('s', '1', 'b', 'd', 0)",
       false},
      {"symbols of an unregistered workspace",
       "INSERT INTO symbols (workspace_id, symbol_id, path, generation, language, kind, name, "
       "qualified_name, ordinal, full_start, full_end, full_start_row, full_start_col, full_end_row, "
       "full_end_col, sig_start, sig_end, signature, body_digest, file_digest) VALUES ('nows', 's1', 'p', 0, "
       "'rust', 'fn', 'Parse', 'Parse', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 'd', 'd')",
       true},
      {"index state of an unregistered workspace",
       "INSERT INTO index_state (workspace_id, generation, extractor_version, published_at_ms) VALUES "
       "('nows', 0, 'v', 0)",
       false},
      {"release not local",
       "INSERT INTO game_releases (id, project_id, build_id, visibility, created_at_ms) VALUES ('r', 'gp', "
       "'b', 'public', 0)",
       false},
      {"build of a missing revision",
       "INSERT INTO game_builds (id, project_id, revision, engine_revision, manifest, created_at_ms) VALUES "
       "('b', 'gp', 9, 'r', '{}', 0)",
       false},
      {"same job for two revisions",
       "INSERT INTO game_revisions (project_id, revision, parent_revision, snapshot_digest, author, job_id, "
       "summary, created_at_ms) VALUES ('gp', 1, 0, '" +
           D + "', 'a', 'j', 's', 0), ('gp', 2, 1, '" + D + "', 'a', 'j', 's', 0)",
       false},
      {"same command id for one owner",
       "INSERT INTO game_jobs (id, project_id, owner, kind, state, base_revision, request_digest, request, "
       "command_id, created_at_ms, updated_at_ms) VALUES ('j1', 'gp', 'me', 'k', 's', 0, 'd', '{}', 'cmd', "
       "0, 0), ('j2', 'gp', 'me', 'k', 's', 0, 'd', '{}', 'cmd', 0, 0)",
       false},
      {"same command id for two owners",
       "INSERT INTO game_jobs (id, project_id, owner, kind, state, base_revision, request_digest, request, "
       "command_id, created_at_ms, updated_at_ms) VALUES ('j1', 'gp', 'me', 'k', 's', 0, 'd', '{}', 'cmd', "
       "0, 0), ('j2', 'gp', 'you', 'k', 's', 0, 'd', '{}', 'cmd', 0, 0)",
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case runs in a savepoint of its own, so its effect can be kept or removed without
    // touching the earlier ones.
    ASSERT_TRUE(c.exec_script("SAVEPOINT t"));
    auto r = c.exec_script(k.sql);
    EXPECT_EQ(r.has_value(), k.accepted) << (r ? "" : r.error().text);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow. The
    // choice goes by the expected outcome: a statement that was wrongly accepted is still undone
    // and cannot disturb later cases. This also lets two cases insert the same job ids j1 and j2.
    ASSERT_TRUE(c.exec_script(k.accepted ? "RELEASE t" : "ROLLBACK TO t; RELEASE t"));
  }
}

TEST(SchemaConstraints, DefaultsCascadesSearchAndCaseInsensitiveNames) {
  DataDirFixture tmp;
  ASSERT_TRUE(open_storage(tmp.path));
  auto c = connect(tmp.path);
  insert_run(c, "task_1");
  // None of these seven columns is named by insert_run, so the values read here are the table's
  // defaults.
  auto st = c.query(
                 "SELECT context_mode, profile, prompt_cache, cache_write_tokens, packages, auto_apply, "
                 "usage_complete FROM agent_runs")
                .value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.row().text(0), "baseline");
  EXPECT_EQ(st.row().text(1), "task");
  // Columns 2 to 5 are the prompt cache, cache write tokens, packages and automatic apply, which
  // all start at 0. Usage, in column 6, starts as complete.
  for (int i = 2; i < 6; ++i) EXPECT_EQ(st.row().i64(i), 0);
  EXPECT_EQ(st.row().i64(6), 1);

  // The rows give few columns beyond the required ones, so that defaults can be read back, and
  // they include the parents and children for the deletions below.
  ASSERT_TRUE(c.exec_script(
      "INSERT INTO automations (id, spec, next_at_ms) VALUES ('a1', '{}', 0);"
      "INSERT INTO automation_observations (id, value, observed_at_ms) VALUES ('a1', 'v', 0);"
      "INSERT INTO studio_jobs (id, request, kind, state, created_at_ms, updated_at_ms) VALUES ('s1', '{}', "
      "'image', 'queued', 0, 0);"
      "INSERT INTO mcp_servers (name, image, command, created_at_ms) VALUES ('srv', 'img', '[]', 0);"
      "INSERT INTO mcp_tools (server, name, input_schema, schema_digest, seen_at_ms) VALUES ('srv', 't', "
      "'{}', 'd', 0);"
      "INSERT INTO mcp_calls (id, task_id, server, tool, arguments_digest, status, started_at_ms) VALUES "
      "('m1', 'task_1', 'srv', 't', 'd', 'RUNNING', 0);"
      "INSERT INTO research_source_reads (task_id, call_id, source_id, receipt_json, read_at_ms) VALUES "
      "('task_1', 'c', 's', '{}', 0);"
      "INSERT INTO research_helpers (id, task_id, parent_turn, question, state, started_at_ms) VALUES ('h', "
      "'task_1', 0, 'q', 'RUNNING', 0);"));
  // Joining with || gives NULL as soon as one part is NULL, so the comparison also proves that the
  // empty notice is empty text and not NULL.
  EXPECT_EQ(c.query_one<std::string>("SELECT last_state || '|' || notice || '|' || missed FROM automations")
                .value(),
            "idle||0");
  EXPECT_EQ(c.query_one<std::string>(
                 "SELECT notice || '|' || epoch || '|' || lease_until_ms || '|' || bytes FROM studio_jobs")
                .value(),
            "|0|0|0");

  // Observations go with their automation and tools with their server, but the recorded call
  // stays: the history of what a task did outlasts the server it used.
  ASSERT_TRUE(c.exec_script("DELETE FROM automations; DELETE FROM mcp_servers;"));
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM automation_observations").value(), 0);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM mcp_tools").value(), 0);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM mcp_calls").value(), 1);

  // A task still referenced by its run cannot go; once the run is gone, its reads cascade.
  EXPECT_FALSE(c.exec_script("DELETE FROM tasks WHERE id = 'task_1'"));
  // The run must go first, as the refusal above shows. The task can then be deleted although a
  // tool call and a research helper were recorded for it too.
  ASSERT_TRUE(c.exec_script("DELETE FROM agent_runs; DELETE FROM tasks WHERE id = 'task_1'"));
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM research_source_reads").value(), 0);

  // The first row has accents in its title, body and workspace id, and the second has none.
  // Together they show which columns are searched and how words are folded.
  ASSERT_TRUE(c.exec_script(
      "INSERT INTO search_index (id, workspace_id, task_id, thread_id, artifact_id, seq, title, body) "
      "VALUES ('i1', 'café', 't', 'th', NULL, 0, 'Résumé', 'the café opens'), ('i2', 'ws', 't', 'th', NULL, "
      "1, 'plain', 'cafe au lait');"));
  // Plain cafe finds the accented body of i1 as well as the plain one of i2. The next query shows
  // that the search term is folded in the same way, so café finds both too.
  EXPECT_EQ(
      c.query_one<std::int64_t>("SELECT count(*) FROM search_index WHERE search_index MATCH 'cafe'").value(),
      2);
  EXPECT_EQ(
      c.query_one<std::int64_t>("SELECT count(*) FROM search_index WHERE search_index MATCH 'café'").value(),
      2);
  // Only i1 matches, through its title Résumé, so titles are searched and both case and accents
  // are ignored.
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM search_index WHERE search_index MATCH 'resume'")
                .value(),
            1);
  // The text ws is the workspace id of i2 and appears in no title or body. Finding nothing shows
  // that a workspace id does not turn up as a search hit.
  EXPECT_EQ(
      c.query_one<std::int64_t>("SELECT count(*) FROM search_index WHERE search_index MATCH 'ws'").value(),
      0);

  // Two names that differ only in case, in a workspace that was never registered, which the
  // symbols table allows.
  ASSERT_TRUE(c.exec_script(
      "INSERT INTO symbols (workspace_id, symbol_id, path, generation, language, kind, name, qualified_name, "
      "ordinal, full_start, full_end, full_start_row, full_start_col, full_end_row, full_end_col, sig_start, "
      "sig_end, signature, body_digest, file_digest) "
      "VALUES ('w', 's1', 'p', 0, 'rust', 'fn', 'Parse', 'Parse', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 'd', 'd'), "
      "('w', 's2', 'p', 0, 'rust', 'fn', 'parse', 'parse', 1, 0, 0, 0, 0, 0, 0, 0, 0, '', 'd', 'd');"));
  // INDEXED BY makes SQLite fail the statement if that index is missing or cannot be used, where
  // it would otherwise quietly choose another plan. PARSE must find both Parse and parse.
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM symbols INDEXED BY symbols_by_name WHERE "
                                      "workspace_id = 'w' AND name = 'PARSE' COLLATE NOCASE")
                .value(),
            2);
  // The inserts above leave this column out. It stays NULL, so an unknown position can be told
  // from row 0.
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM symbols WHERE name_start_row IS NULL").value(),
            2);
}
}  // namespace schema_test

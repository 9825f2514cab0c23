// The turn's memory record and the memory tool on a real database: labels
// resolve through the turn's "used" list, argument texts read strictly, and
// stored records that do not read count as empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn-engine/src/memory/items.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tests/support/engine_fixture.hpp"

namespace memory_turn_test {
namespace {

using namespace tarn_engine::memory;
namespace api = tarn_domain::api;

class MemoryTurn : public tarn_test::EngineTest {
 protected:
  MemoryStore& store() { return engine_->memory(); }
  std::vector<api::Memory> items() { return run(store().memory_items()).value(); }
  std::string save(const std::string& text) {
    auto state = run(store().memory_save(api::MemorySaveRequest{std::nullopt, text}));
    EXPECT_TRUE(state) << text;
    for (const auto& m : items())
      if (m.text == text) return m.id;
    return {};
  }
  std::optional<std::string> row(const std::string& key) { return run(engine_->storage().meta(key)).value(); }
  TurnRecord record(const std::string& task) { return parse_turn_record(row(turn_key(task))); }
  std::expected<std::string, std::string> tool(const std::string& args, const std::string& task = "task_1") {
    return run(store().memory_tool(task, "thr_1", args));
  }
};

TEST_F(MemoryTurn, UnreadableRecordsCountAsEmptyAndTheNextChangeReplacesThem) {
  struct Case {
    std::string stored;
    TurnRecord read;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"used":["a"],"used":["b"]})", {}},  // a key given twice
           {R"([["a"],["b"],1,"x"])", {}},          // four values
           {R"(not json)", {}},
           {R"({"forgot":-1})", {}},
           {R"({"saved":["s"],"extra":{"k":1}})", {{}, {"s"}, 0}},  // an extra key is skipped
           {R"([["u"]])", {{"u"}, {}, 0}},
           {R"({})", {}},
       }) {
    tarn_test::sql(data(),
                   "INSERT OR REPLACE INTO meta (key, value) VALUES ('memory_turn:t', '" + c.stored + "')");
    EXPECT_EQ(record("t"), c.read) << c.stored;
    ASSERT_TRUE(run(edit_memory_record(engine_->storage(), "t", [](TurnRecord& r) { r.forgot += 1; })));
    TurnRecord after = c.read;
    after.forgot += 1;
    EXPECT_EQ(row("memory_turn:t"), tarn_domain::json::to_text(after)) << c.stored;
  }
  // Written with nothing in it: all three keys.
  ASSERT_TRUE(run(edit_memory_record(engine_->storage(), "empty", [](TurnRecord&) {})));
  EXPECT_EQ(row("memory_turn:empty"), R"({"used":[],"saved":[],"forgot":0})");
}

TEST_F(MemoryTurn, TurnMemoryShowsTheRecordsThatStillExist) {
  EXPECT_EQ(run(turn_memory(engine_->storage(), "none")).value(), api::TurnMemory{});
  const std::string a = save("Uses Vim."), b = save("Writes Go services."), c = save("Prefers tabs.");
  tarn_test::sql(data(), "INSERT INTO meta (key, value) VALUES ('memory_turn:t', '{\"used\":[\"" + c +
                             "\",\"gone\",\"" + a + "\"],\"saved\":[\"" + b + "\"],\"forgot\":2}')");
  const auto shown = run(turn_memory(engine_->storage(), "t")).value();
  ASSERT_EQ(shown.used.size(), 2u);
  EXPECT_EQ(shown.used[0].id, c);
  EXPECT_EQ(shown.used[1].id, a);
  ASSERT_EQ(shown.saved.size(), 1u);
  EXPECT_EQ(shown.saved[0].text, "Writes Go services.");
  EXPECT_EQ(shown.forgot, 2u);
}

TEST_F(MemoryTurn, BlockRecordsUsedAndKeepsSavedAndForgot) {
  // Reference off, or nothing stored: no block, no row.
  EXPECT_EQ(run(store().memory_block("t", "anything", true, true)).value(), "");
  save("Uses Vim.");
  EXPECT_EQ(run(store().memory_block("t", "anything", false, true)).value(), "");
  EXPECT_EQ(row("memory_turn:t"), std::nullopt);

  const std::string second = save("Writes Go services.");
  tarn_test::sql(
      data(),
      R"(INSERT INTO meta (key, value) VALUES ('memory_turn:t', '{"used":["x"],"saved":["s"],"forgot":3}'))");
  const std::string text = run(store().memory_block("t", "which services break", true, true)).value();
  EXPECT_NE(text.find("\n- [m1] Writes Go services.\n- [m2] Uses Vim.\n</memories>"), std::string::npos)
      << text;
  const TurnRecord r = record("t");
  EXPECT_EQ(r.used.front(), second);
  EXPECT_EQ(r.used.size(), 2u);
  EXPECT_EQ(r.saved, std::vector<std::string>{"s"});
  EXPECT_EQ(r.forgot, 3u);
  EXPECT_NE(run(store().memory_block("t", "x", true, false)).value().find("\n- Writes Go services."),
            std::string::npos);
}

TEST_F(MemoryTurn, ToolLabelsAndArguments) {
  save("Uses Vim.");
  save("Writes Go services.");
  save("Prefers tabs.");
  ASSERT_FALSE(run(store().memory_block("task_1", "unrelated", true, true)).value().empty());
  const std::vector<std::string> used = record("task_1").used;
  ASSERT_EQ(used.size(), 3u);
  const std::string second = used[1];

  const std::string not_listed = " is not one of the saved memories listed in this chat";
  struct Case {
    std::string args;
    std::expected<std::string, std::string> answer;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"text":"x","extra":1})", std::unexpected("Invalid save_memory arguments")},
           {R"({"replaces":"m1"})", std::unexpected("Invalid save_memory arguments")},
           {R"({"text":5})", std::unexpected("Invalid save_memory arguments")},
           {R"({"text":"a","text":"b"})", std::unexpected("Invalid save_memory arguments")},
           {R"({"text":"a"} x)", std::unexpected("Invalid save_memory arguments")},
           {R"([])", std::unexpected("Invalid save_memory arguments")},
           {R"(["a","m1","z"])", std::unexpected("Invalid save_memory arguments")},
           {R"({"text":"x","replaces":"m0"})", std::unexpected("m0" + not_listed)},
           {R"({"text":"x","replaces":" m-1 "})", std::unexpected("m-1" + not_listed)},
           {R"({"text":"x","replaces":"m"})", std::unexpected("m" + not_listed)},
           {R"({"text":"x","replaces":"m4"})", std::unexpected("m4" + not_listed)},
           {R"({"text":"x","replaces":"m99999999999999999999"})",
            std::unexpected("m99999999999999999999" + not_listed)},
           {R"({"text":" "})", std::unexpected("Give the memory's text, or its id in replaces to forget it")},
           {R"({"text":"my password is hunter2"})",
            std::unexpected(
                "that looks like a password, key or token; Vireo does not keep secrets in memory")},
           {R"({"text":"uses vim"})", R"({"already_saved":true})"},
           {R"({"text":"x","replaces":"   "})", R"({"saved":"x","shown_to_user":"Memory updated"})"},
       })
    EXPECT_EQ(tool(c.args), c.answer) << c.args;

  const auto before = items();
  const auto place =
      std::find_if(before.begin(), before.end(), [&](const api::Memory& m) { return m.id == second; }) -
      before.begin();
  // Every label form names the second listed memory.
  for (std::string label : {"m2", "M2", "mm2", "2", "+2", " \tm2 ", "Mm+2"}) {
    const nlohmann::json args = {{"text", "Writes Go and Rust services."}, {"replaces", label}};
    EXPECT_EQ(tool(args.dump()),
              R"({"saved":"Writes Go and Rust services.","shown_to_user":"Memory updated"})")
        << label;
  }
  auto list = items();
  auto edited = std::find_if(list.begin(), list.end(), [&](const api::Memory& m) { return m.id == second; });
  ASSERT_NE(edited, list.end());
  EXPECT_EQ(edited->text, "Writes Go and Rust services.");
  EXPECT_EQ(edited - list.begin(), place);              // and its place
  EXPECT_EQ(edited->source, api::MemorySource::added);  // a correction keeps the source
  EXPECT_EQ(edited->thread_id, std::nullopt);
  // The new "x" and the corrected one, each once.
  EXPECT_EQ(record("task_1").saved.size(), 2u);
  EXPECT_EQ(record("task_1").saved.back(), second);

  // Forgetting m3 twice: both answer forgotten, the count goes up each time.
  EXPECT_EQ(tool(R"({"text":"  ","replaces":"m3"})"), R"({"forgotten":true})");
  EXPECT_EQ(tool(R"({"text":"","replaces":"m3"})"), R"({"forgotten":true})");
  EXPECT_EQ(record("task_1").forgot, 2u);
  // The label still names the forgotten memory: correcting it saves a new one.
  EXPECT_EQ(tool(R"(["Uses Neovim.","m3"])"), R"({"saved":"Uses Neovim.","shown_to_user":"Memory updated"})");
  list = items();
  EXPECT_EQ(list.back().text, "Uses Neovim.");
  EXPECT_EQ(list.back().source, api::MemorySource::chat);
  EXPECT_EQ(list.back().thread_id, "thr_1");
  // An array holding only a text saves it.
  EXPECT_EQ(tool(R"(["Deploys on Fridays."])"),
            R"({"saved":"Deploys on Fridays.","shown_to_user":"Memory updated"})");
  // A turn whose block was empty has no labels.
  EXPECT_EQ(tool(R"({"text":"x","replaces":"m1"})", "task_2"), std::unexpected("m1" + not_listed));
}

TEST_F(MemoryTurn, ToolAtTheLimit) {
  std::string items_text = "[";
  for (int i = 0; i < 200; ++i)
    items_text += std::string(i ? "," : "") + R"({"id":"mem_)" + std::to_string(i) +
                  R"(","text":"fact number )" + std::to_string(i) +
                  R"(","source":"learned","created_at_ms":"1","updated_at_ms":"1"})";
  items_text += "]";
  tarn_test::sql(data(), "INSERT INTO meta (key, value) VALUES ('memories', '" + items_text + "')");
  ASSERT_FALSE(run(store().memory_block("task_1", "fact", true, true)).value().empty());
  EXPECT_EQ(
      tool(R"({"text":"Uses Vim."})"),
      std::unexpected(std::string("Memory is full (200). Tell the user they can delete memories in Settings "
                                  "\u203a Personalization \u203a Memories.")));
  EXPECT_EQ(items().size(), 200u);
  // A correction still goes through at the limit, even to the text of another memory.
  EXPECT_EQ(tool(R"({"text":"fact number 7","replaces":"m1"})"),
            R"({"saved":"fact number 7","shown_to_user":"Memory updated"})");
  EXPECT_EQ(items().size(), 200u);
}

TEST_F(MemoryTurn, RunMemoryCombinesTheSwitchesWithTheChat) {
  struct Case {
    std::optional<std::string> settings, chat;
    api::ChatMemory run;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, R"({"reference":true,"generate":true})", {false, false}},
           {R"({"enabled":false})", std::nullopt, {false, false}},
           {R"({"enabled":true})", std::nullopt, {true, true}},
           {R"({"enabled":true})", R"({"reference":false})", {false, true}},
           {R"({"enabled":true,"generate":false})", R"({"reference":true})", {true, false}},
           {R"({"enabled":true})", R"(garbage)", {true, true}},
           {R"({"enabled":null})", std::nullopt, {false, false}},  // unreadable settings: memory off
       }) {
    tarn_test::sql(data(), "DELETE FROM meta WHERE key IN ('memory.settings', 'chat_memory:th')");
    if (c.settings)
      tarn_test::sql(data(),
                     "INSERT INTO meta (key, value) VALUES ('memory.settings', '" + *c.settings + "')");
    if (c.chat)
      tarn_test::sql(data(), "INSERT INTO meta (key, value) VALUES ('chat_memory:th', '" + *c.chat + "')");
    EXPECT_EQ(run(store().run_memory("th")).value(), c.run)
        << c.settings.value_or("-") << " " << c.chat.value_or("-");
  }
}

}  // namespace
}  // namespace memory_turn_test

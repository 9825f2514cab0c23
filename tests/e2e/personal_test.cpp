// Personalization and the global instructions through the real binary: what
// "personal.update" accepts and refuses (lengths in characters, the time-zone
// database's names and aliases), the AGENTS.md save limits, and the faults a
// save meets (saves racing on one file, a kill in the middle of saves).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/oracle.hpp"
#include "tests/support/temp_dir.hpp"

namespace personal_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class PersonalE2E : public tarn_test::CoreFixture {
 protected:
  PersonalE2E() : CoreFixture("tarn-e2e-personal") {}
  void SetUp() override { start(); }
  fs::path agents() { return tmp_ / "data" / "AGENTS.md"; }
  std::string file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Whatever a save left beside AGENTS.md.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_ / "data"))
      if (e.path().filename().string().starts_with("AGENTS.md.tmp") ||
          e.path().filename().string().starts_with("AGENTS.tmp"))
        out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(PersonalE2E, FreshState) {
  const json state = ok("personal.get", nullptr);
  EXPECT_EQ(state["personalization"], json({{"enabled", false},
                                            {"personality", "default"},
                                            {"instructions", ""},
                                            {"nickname", ""},
                                            {"occupation", ""},
                                            {"about", ""},
                                            {"time_zone", ""}}));
  EXPECT_EQ(state["saved"], false);
  EXPECT_EQ(state["global_instructions"], "");
  EXPECT_EQ(state["global_instructions_path"], agents().string());
  EXPECT_EQ(state["global_instructions_limit"], 8192);
}

// Each case on a fresh record: accepted ones are stored as given (the time
// zone trimmed), refused ones leave the stored state as it was.
TEST_F(PersonalE2E, UpdateChecksInCharactersAndAgainstTheTimeZoneDatabase) {
  struct Case {
    json fields;
    std::string error;  // empty: accepted
    std::string stored_zone = "";
  };
  const std::string e = "\u00e9";  // two bytes, one character
  const std::vector<Case> cases = {
      {{{"nickname", repeat(e, 80)}}, ""},
      {{{"nickname", repeat(e, 81)}}, "Nickname is limited to 80 characters"},
      {{{"instructions", repeat(e, 1501)}, {"nickname", repeat("a", 81)}},
       "Custom instructions is limited to 1500 characters"},
      {{{"about", std::string(1501, 'a')}, {"nickname", "x"}},
       "More about you is limited to 1500 characters"},
      {{{"occupation", std::string(121, 'a')}}, "Occupation is limited to 120 characters"},
      {{{"occupation", std::string(120, 'a')}, {"instructions", repeat(e, 1500)}}, ""},
      {{{"time_zone", std::string(65, 'a')}}, "Time zone is limited to 64 characters"},
      {{{"time_zone", " Europe/Berlin "}}, "", "Europe/Berlin"},
      {{{"time_zone", "UTC"}}, "", "UTC"},
      {{{"time_zone", "US/Eastern"}}, "", "US/Eastern"},  // an alias of the database
      {{{"time_zone", "Asia/Calcutta"}}, "", "Asia/Calcutta"},
      {{{"time_zone", "europe/berlin"}}, "choose a time zone from the list"},
      {{{"time_zone", "Mars/Olympus"}}, "choose a time zone from the list"},
      {{{"time_zone", "../../etc/passwd"}}, "choose a time zone from the list"},
      {{{"time_zone", " \t "}}, "", ""},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM meta WHERE key = 'personalization'");
    json p = c.fields;
    p["enabled"] = true;
    const json r = call("personal.update", {{"personalization", p}});
    if (c.error.empty()) {
      ASSERT_EQ(r["ok"], true) << c.fields << " " << r;
      EXPECT_EQ(r["body"]["saved"], true);
      EXPECT_EQ(r["body"]["personalization"]["time_zone"], c.stored_zone) << c.fields;
      for (const auto& [k, v] : c.fields.items()) {
        if (k != "time_zone") {
          EXPECT_EQ(r["body"]["personalization"][k], v) << k;
        }
      }
    } else {
      ASSERT_EQ(r["ok"], false) << c.fields;
      EXPECT_EQ(r["error"]["code"], "INVALID_REQUEST");
      EXPECT_EQ(r["error"]["retry_class"], "NEVER");
      EXPECT_EQ(r["error"]["message"], c.error) << c.fields;
      EXPECT_EQ(ok("personal.get", nullptr)["saved"], false) << c.fields;
    }
  }
}

TEST_F(PersonalE2E, BadBodiesChangeNothing) {
  ok("personal.update",
     {{"personalization", {{"enabled", true}, {"nickname", "Sam"}, {"personality", "friendly"}}}});
  const json before = ok("personal.get", nullptr);
  struct Case {
    std::string method;
    json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"personal.update", {{"personalization", {{"personality", "Friendly"}}}}, "unknown variant `Friendly`"},
      {"personal.update", {{"personalization", {{"nickname", nullptr}}}}, "invalid type: null"},
      {"personal.update", {{"personalization", json::object()}, {"x", 1}}, "unknown field `x`"},
      {"personal.update", json::object(), "missing field `personalization`"},
      {"personal.update", json::array(), "expected an object"},
      {"personal.instructions_save", {{"text", 5}}, "invalid type: integer `5`"},
      {"personal.instructions_save", {{"text", "x"}, {"y", 1}}, "unknown field `y`"},
      {"personal.get", {{"x", 1}}, "personal.get takes no parameters"},
  };
  for (const auto& c : cases) {
    const json error = err(c.method, c.body);
    EXPECT_EQ(error["code"], "INVALID_REQUEST") << c.body;
    EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos) << error;
  }
  EXPECT_EQ(ok("personal.get", nullptr), before);
  // An empty record reads as the default one.
  EXPECT_EQ(ok("personal.update", {{"personalization", json::object()}})["personalization"]["enabled"],
            false);
}

TEST_F(PersonalE2E, AStoredRowThatDoesNotReadIsTheDefaultRecord) {
  for (const char* text : {"not json", R"({"personality":"loud"})", R"({"nickname":null})",
                           R"({"nickname":"a","nickname":"b"})"}) {
    sql(std::string("INSERT OR REPLACE INTO meta (key, value) VALUES ('personalization', '") + text + "')");
    const json state = ok("personal.get", nullptr);
    EXPECT_EQ(state["saved"], true) << text;
    EXPECT_EQ(state["personalization"]["nickname"], "") << text;
    EXPECT_EQ(state["personalization"]["personality"], "default") << text;
  }
  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('personalization', '{"enabled":true,"extra":1}'))");
  EXPECT_EQ(ok("personal.get", nullptr)["personalization"]["enabled"], true);
}

TEST_F(PersonalE2E, InstructionsSaveLimitsAndBlankTexts) {
  const std::string full(32768, 'a');
  EXPECT_EQ(ok("personal.instructions_save", {{"text", full}})["global_instructions"], full);
  EXPECT_EQ(file(agents()), full);
  const json r = err("personal.instructions_save", {{"text", full + "b"}});
  EXPECT_EQ(r["code"], "INVALID_REQUEST");
  EXPECT_EQ(r["message"], "the global instructions are limited to 32 KB");
  EXPECT_EQ(file(agents()), full);
  // The limit is in bytes: 16,385 two-byte characters are over it.
  EXPECT_EQ(err("personal.instructions_save", {{"text", repeat("\u00e9", 16385)}})["message"],
            "the global instructions are limited to 32 KB");

  const std::string framed = "\nUse tabs.\n";
  EXPECT_EQ(ok("personal.instructions_save", {{"text", framed}})["global_instructions"], framed);
  EXPECT_EQ(file(agents()), framed);
  EXPECT_EQ(ok("personal.instructions_save", {{"text", "  \n"}})["global_instructions"], "");
  EXPECT_FALSE(fs::exists(agents()));
  EXPECT_EQ(ok("personal.instructions_save", {{"text", ""}})["global_instructions"], "");
  EXPECT_TRUE(temporaries().empty());

  // A file that is not UTF-8 fails the read with the system's words.
  { std::ofstream(agents(), std::ios::binary) << "\xff\xfe"; }
  const json bad = err("personal.get", nullptr);
  EXPECT_EQ(bad["code"], "IO_ERROR");
  EXPECT_EQ(bad["message"], "the global instructions: stream did not contain valid UTF-8");
}

// Saves sent without waiting: the file ends as one whole text of one of
// them, and no temporary file stays.
TEST_F(PersonalE2E, RacingSavesLeaveOneWholeText) {
  constexpr int SENT = 24;
  std::set<std::string> texts;
  for (int i = 0; i < SENT; ++i) {
    const std::string text = std::string(30000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    texts.insert(text);
    ASSERT_TRUE(core_->send(
        tarn_test::request("s" + std::to_string(i), "personal.instructions_save", {{"text", text}})));
  }
  for (int answered = 0; answered < SENT;) {
    auto frame = core_->read(20s);
    ASSERT_TRUE(frame);
    if ((*frame)["kind"] != "response") continue;
    EXPECT_EQ((*frame)["ok"], true) << *frame;
    ++answered;
  }
  EXPECT_TRUE(texts.contains(file(agents())));
  EXPECT_TRUE(temporaries().empty());
}

// Killed with the new text written beside the file but not yet renamed
// over it: after a restart the file holds the old text, whole, and the next
// save succeeds.
TEST_F(PersonalE2E, KillNineBeforeTheRenameKeepsTheOldText) {
  const std::string old_text(20000, 'o');
  ok("personal.instructions_save", {{"text", old_text}});
  stop();
  tarn_test::FrameClient paused(
      tarn_test::core_binary(),
      tarn_test::FrameClient::Options{
          .args = {"--data-dir", (tmp_ / "data").string(), tarn_test::KNOBS_PROFILE},
          .env = {{"TARN_TEST_PAUSE_AT", "atomic_file.temporary_written"}}});
  paused.handshake();
  ASSERT_TRUE(paused.send(
      tarn_test::request("k", "personal.instructions_save", {{"text", std::string(30000, 'n')}})));
  for (int i = 0;
       i < 200 && paused.stderr_text().find("paused at atomic_file.temporary_written") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(paused.stderr_text().find("paused at atomic_file.temporary_written"), std::string::npos);
  ::kill(paused.pid(), SIGKILL);
  paused.wait_exit();
  EXPECT_EQ(file(agents()), old_text);
  start();
  EXPECT_EQ(ok("personal.get", nullptr)["global_instructions"], old_text);
  EXPECT_EQ(ok("personal.instructions_save", {{"text", "new"}})["global_instructions"], "new");
}

// The data directory on a small file system of its own, filled up: a save
// of AGENTS.md fails with the disk's words and keeps the old file, and a
// skill folder that cannot be copied leaves no staging folder behind.
TEST(PersonalFullDisk, TheOldFileStaysAndNoStagingIsLeft) {
  tarn_test::TempDir tmp("tarn-e2e-personal-full");
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=24m"), 0)
      << "the test needs to mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  const fs::path source = tmp / "big-skill";
  fs::create_directories(source);
  std::ofstream(source / "SKILL.md") << "---\nname: big-skill\ndescription: d\n---\nBody\n";
  std::ofstream(source / "blob.bin", std::ios::binary) << std::string(4 << 20, 'x');
  tarn_test::FrameClient core({"--data-dir", data.string()});
  core.handshake();
  int n = 0;
  auto call = [&](std::string_view method, json body) {
    return core.call("r" + std::to_string(++n), method, body);
  };
  ASSERT_EQ(call("personal.instructions_save", {{"text", "Old text."}})["ok"], true);
  ASSERT_EQ(call("skill.user_list", nullptr)["ok"], true);
  fs::create_directories(data / "skills");
  {
    std::FILE* filler = std::fopen((data / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(1 << 16, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  const json saved = call("personal.instructions_save", {{"text", std::string(30000, 'n')}});
  const json imported = call("skill.user_import", {{"path", source.string()}});
  fs::remove(data / "filler");
  EXPECT_EQ(saved["ok"], false) << saved;
  EXPECT_EQ(saved["error"]["message"], "the global instructions: disk is full");
  std::ifstream in(data / "AGENTS.md");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Old text.");
  EXPECT_EQ(imported["ok"], false) << imported;
  EXPECT_EQ(imported["error"]["message"], "the skill could not be copied: no storage space");
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    EXPECT_FALSE(name.starts_with(".import-")) << name;
  }
  EXPECT_FALSE(fs::exists(data / "skills" / "big-skill"));
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

// The time zones "personal.update" accepts are the ones Python's zoneinfo
// opens from the same system database: canonical names, aliases, a renamed
// zone's old name, and none of the case changes, path tricks or files of the
// folder that are not zones. The engine trims first and lets a blank name
// pass, so zoneinfo is asked about the trimmed names that are not blank.
TEST_F(PersonalE2E, TimeZonesAreWhatZoneinfoOpens) {
  const std::vector<std::string> names = {"UTC",
                                          "US/Eastern",
                                          "Europe/Kyiv",
                                          "Europe/Kiev",
                                          "America/Argentina/Buenos_Aires",
                                          "Etc/GMT+5",
                                          "EST5EDT",
                                          "GMT",
                                          "Zulu",
                                          " Europe/Berlin\t",
                                          "europe/berlin",
                                          "UTC+1",
                                          "Europe",
                                          "Nope/Nowhere",
                                          "../etc",
                                          "Europe/../Europe/Berlin",
                                          "Europe/./Berlin",
                                          "Europe//Berlin",
                                          "/usr/share/zoneinfo/UTC",
                                          "zone.tab",
                                          "tzdata.zi",
                                          "leapseconds"};
  auto trim = [](const std::string& s) {
    const auto a = s.find_first_not_of(" \t\n");
    return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(" \t\n") - a + 1);
  };
  json asked = json::array();
  for (const auto& n : names) asked.push_back(trim(n));
  std::string why;
  const json opens = tarn_test::oracle("zoneinfo_accepts.py", asked, why);
  ASSERT_TRUE(opens.is_array() && opens.size() == names.size()) << why;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json r = call("personal.update", {{"personalization", {{"time_zone", names[i]}}}});
    if (opens[i].get<bool>()) {
      EXPECT_EQ(r["ok"], true) << names[i] << " " << r;
      EXPECT_EQ(r["body"]["personalization"]["time_zone"], asked[i]) << names[i];
    } else {
      EXPECT_EQ(r["ok"], false) << names[i];
      EXPECT_EQ(r["error"]["message"], "choose a time zone from the list") << names[i] << " " << r;
    }
  }
  // Blank names pass without asking the database; zoneinfo refuses them.
  for (const std::string blank : {"", " \t "})
    EXPECT_EQ(call("personal.update", {{"personalization", {{"time_zone", blank}}}})["ok"], true);
}

}  // namespace
}  // namespace personal_test

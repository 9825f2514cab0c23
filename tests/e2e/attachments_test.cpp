// Message attachments through the real binary: a start with a text file, a
// PNG and a folder stores rows and blobs, places the files (0644) in the live
// project folder and again, alike, when the run resumes, shows the text and
// then the image to the model, lists them in the transcript and keeps their
// blobs through the sweep; refused and failed starts leave no row; a link in
// place of the attachments folder writes nothing outside; a sandbox copy gets
// the files too.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tarn-engine/src/agent/turns/images.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace attachments_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::read_file;
using tarn_test::Reply;
using tarn_test::Step;
using tarn_test::write_file;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

constexpr const char* FOLDER = "application/vnd.vireo.folder+tar";

std::string b64(const std::string& s) {
  return tarn_engine::agent::images::base64(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AttachmentsE2e : public AgentE2e {
 protected:
  AttachmentsE2e() : AgentE2e("tarn-e2e-attach") {}
  void SetUp() override {
    AgentE2e::SetUp();
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    png_ = read_file(tarn_test::source_dir() / "tests/data/attachments/dot.png");
    write_file(tmp_ / "folder" / "a.txt", "alpha\n");
    write_file(tmp_ / "folder" / "sub" / "b.txt", "beta\n");
    const std::string pack = "tar --sort=name -cf '" + (tmp_ / "folder.tar").string() + "' -C '" +
                             (tmp_ / "folder").string() + "' .";
    EXPECT_EQ(std::system(pack.c_str()), 0);
    folder_tar_ = read_file(tmp_ / "folder.tar");
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  json three() const {
    return json::array(
        {{{"name", " notes.txt "}, {"media_type", "text/plain"}, {"data_base64", b64(NOTES)}},
         {{"name", "dot.png"}, {"media_type", "application/octet-stream"}, {"data_base64", b64(png_)}},
         {{"name", "assets"}, {"media_type", FOLDER}, {"data_base64", b64(folder_tar_)}}});
  }
  json start(json attachments, const std::string& id, json extra = json::object()) {
    json body = {{"workspace_id", ws_},
                 {"user_request", "use the files"},
                 {"client_command_id", id},
                 {"attachments", std::move(attachments)}};
    body.update(extra);
    return core_->call("agent.start", body);
  }
  void restart() {
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  }
  std::vector<json> chat_requests() {
    std::vector<json> out;
    for (const auto& r : provider_.server.requests())
      if (r.target.find("/chat/completions") != std::string::npos) out.push_back(json::parse(r.body));
    return out;
  }
  // The files under `root`, each "path mode size", sorted by path.
  static std::string listing(const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        lines.push_back(fmt::format("{} {:o} {}", fs::relative(e.path(), root).string(), mode_of(e.path()),
                                    fs::file_size(e.path())));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::string placed_listing(const std::string& extra = "") const {
    return fmt::format("assets/a.txt 644 6\nassets/sub/b.txt 644 5\ndot.png 644 {}\n{}notes.txt 644 5\n",
                       png_.size(), extra);
  }

  static constexpr const char* NOTES = "note\n";
  std::string png_, folder_tar_, ws_;
};

TEST_F(AttachmentsE2e, AStartStoresPlacesShowsAndKeepsThem) {
  Reply stalled = Reply::sse({say("looking")});
  stalled.body.push_back(Step::stall());
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{stalled, answer({say("Done."), finish(3, 2, 0)})});
  json started = start(three(), "a1", {{"auto_apply", true}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string task = started["body"]["task_id"];
  for (int i = 0; i < 400 && provider_.server.count("/chat/completions") == 0; ++i)
    std::this_thread::sleep_for(25ms);

  // Placed in the live folder before the first model call.
  const fs::path placed = tmp_ / "ws" / ".tarn-attachments";
  EXPECT_EQ(listing(placed), placed_listing());
  EXPECT_EQ(read_file(placed / "notes.txt"), NOTES);
  EXPECT_EQ(read_file(placed / "dot.png"), png_);
  EXPECT_EQ(read_file(placed / "assets" / "sub" / "b.txt"), "beta\n");

  // The first message after the system prompt: its text, then the one image.
  auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const json content = requests[0]["messages"][1]["content"];
  ASSERT_TRUE(content.is_array() && content.size() == 2) << content.dump().substr(0, 2000);
  EXPECT_EQ(content[0]["type"], "text");
  const std::string text = content[0]["text"];
  EXPECT_NE(text.find("- .tarn-attachments/notes.txt (text/plain, 5 bytes)\n```notes.txt\nnote\n```\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("- .tarn-attachments/assets/ (a folder: 2 files, 11 bytes; read its files with your tools)\n"
                "  - a.txt\n  - sub/b.txt\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(content[1],
            json({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + b64(png_)}}}}));

  // Rows in order, and their blobs.
  EXPECT_EQ(
      column("SELECT idx || ':' || name || ':' || media_type || ':' || size FROM task_attachments WHERE "
             "task_id = '" +
             task + "' ORDER BY idx"),
      fmt::format("0:notes.txt:text/plain:5|1:dot.png:image/png:{}|2:assets:{}:{}", png_.size(), FOLDER,
                  folder_tar_.size()));
  const std::string digests = column("SELECT digest FROM task_attachments ORDER BY idx");
  const std::vector<std::string> digest = {digests.substr(0, 64), digests.substr(65, 64),
                                           digests.substr(130, 64)};
  const std::string contents[] = {NOTES, png_, folder_tar_};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(tmp_ / "data" / "blobs" / digest[i].substr(0, 2) / digest[i]), contents[i]) << i;
    EXPECT_EQ(column("SELECT size FROM blobs WHERE digest = '" + digest[i] + "'"),
              std::to_string(contents[i].size()));
  }

  // The person changes a placed file and adds one; the run is interrupted and
  // resumed: the attachments are placed again, alike, and nothing else moves.
  write_file(placed / "notes.txt", "changed");
  fs::permissions(placed / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
  write_file(placed / "mine.txt", "mine");
  core_->kill9();
  restart();
  ASSERT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
  json run = core_->settled_run(task);
  EXPECT_NE(run["state"], "FAILED") << run.dump();
  EXPECT_EQ(listing(placed), placed_listing("mine.txt 644 4\n"));
  EXPECT_EQ(read_file(placed / "notes.txt"), NOTES);
  requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["messages"][1]["content"][1]["type"], "image_url");

  json transcript = core_->ok("agent.transcript", {{"task_id", task}});
  EXPECT_EQ(transcript["attachments"],
            json::array({{{"name", "notes.txt"}, {"media_type", "text/plain"}, {"size", 5}},
                         {{"name", "dot.png"}, {"media_type", "image/png"}, {"size", png_.size()}},
                         {{"name", "assets"}, {"media_type", FOLDER}, {"size", folder_tar_.size()}}}));

  // The sweep at the next start keeps attached blobs however old, and removes
  // an old blob nothing refers to.
  core_.reset();
  const std::string orphan(64, 'a');
  write_file(tmp_ / "data" / "blobs" / "aa" / orphan, "orphan");
  const auto old = fs::file_time_type::clock::now() - 3h;
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "data" / "blobs"))
    if (e.is_regular_file()) fs::last_write_time(e.path(), old);
  restart();
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "blobs" / "aa" / orphan));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(fs::exists(tmp_ / "data" / "blobs" / digest[i].substr(0, 2) / digest[i])) << i;
}

TEST_F(AttachmentsE2e, RefusedAndFailedStartsLeaveNoRow) {
  provider_.server.on("/chat/completions", answer({say("Done."), finish(3, 2, 0)}));
  struct Case {
    json attachments;
    std::string message;
  } cases[] = {
      {json::array({{{"name", "n.txt"}, {"media_type", "text/plain"}, {"data_base64", "Zm9="}}}),
       "n.txt: not valid base64"},
      {json::array({{{"name", "a/b"}, {"media_type", "text/plain"}, {"data_base64", "Zm9v"}}}),
       "attachment name not allowed: \"a/b\""},
      {json::array({{{"name", "dir"}, {"media_type", FOLDER}, {"data_base64", b64("not a tar")}}}),
       "dir: not a readable folder"},
  };
  for (const auto& c : cases) {
    json r = start(c.attachments, "bad-" + c.message);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"]["code"], "INVALID_REQUEST");
    EXPECT_EQ(r["error"]["retry_class"], "NEVER");
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM tasks"), "0");

  // The second row fails inside the run's transaction: the first goes with it.
  core_->sql(
      "CREATE TRIGGER no_second BEFORE INSERT ON task_attachments WHEN NEW.idx = 1 BEGIN SELECT "
      "RAISE(ABORT, 'no second attachment'); END");
  json failed = start(three(), "tx1");
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("no second attachment"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(column("SELECT COUNT(*) FROM task_attachments"), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM agent_runs"), "0");

  // Without the fault the same start stores all three.
  core_->sql("DROP TRIGGER no_second");
  json ok = start(three(), "tx2");
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  core_->settled_run(ok["body"]["task_id"]);
  EXPECT_EQ(column("SELECT COUNT(*) FROM task_attachments"), "3");
}

TEST_F(AttachmentsE2e, ALinkInPlaceOfTheFolderWritesNothingOutside) {
  provider_.server.on("/chat/completions", answer({say("Done."), finish(3, 2, 0)}));
  fs::create_directories(tmp_ / "outside");
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "ws" / ".tarn-attachments");
  json started = start(three(), "l1", {{"auto_apply", true}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  json run = core_->settled_run(started["body"]["task_id"]);
  EXPECT_EQ(run["state"], "FAILED") << run.dump();
  EXPECT_EQ(run["reason"], ".tarn-attachments/notes.txt: path leaves the workspace");
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  EXPECT_EQ(provider_.server.count("/chat/completions"), 0u);
}

TEST_F(AttachmentsE2e, TheSandboxCopyGetsThemToo) {
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer({call("c1", "run_command",
                                                      {{"command",
                                                        "cd .tarn-attachments && find . -type f -exec stat "
                                                        "-c '%n %a %s' {} + | LC_ALL=C sort"}}),
                                                 finish("tool_calls", 3, 2, 0)}),
                                         answer({say("Done."), finish(3, 2, 0)})});
  json started = start(three(), "s1", {{"allow_exec", true}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string task = started["body"]["task_id"];
  core_->settled_run(task);
  // The machine's login shell may add a line of its own before the listing.
  const std::string answer = column(
      "SELECT json_extract(item, '$.content') FROM conversation_items WHERE json_extract(item, '$.call_id') "
      "= 'c1'");
  EXPECT_TRUE(answer.starts_with("exit code 0\n")) << answer;
  EXPECT_TRUE(
      answer.ends_with(fmt::format("\n./assets/a.txt 644 6\n./assets/sub/b.txt 644 5\n./dot.png 644 {}\n"
                                   "./notes.txt 644 5\n",
                                   png_.size())))
      << answer;
  // The project folder itself is left alone.
  EXPECT_FALSE(fs::exists(tmp_ / "ws" / ".tarn-attachments"));
}

}  // namespace
}  // namespace attachments_test

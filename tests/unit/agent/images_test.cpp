// Images in the model request: the pure rules as tables, then a resumed run
// whose task has attachments and whose model uses the computer and the browser.

#include "tarn-engine/src/agent/turns/images.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>

#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace images_test {
namespace {

namespace images = tarn_engine::agent::images;
namespace attachments = tarn_engine::agent::attachments;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;

// A literal reaches this as a string_view measured up to its terminating zero, so test content
// must hold no zero byte. Other bytes pass through as they are: "\xfb\xff" gives exactly two.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RequestImages, MediaTypesAndParts) {
  for (const char* t : {"image/png", "image/jpeg", "image/gif", "image/webp"})
    EXPECT_TRUE(images::accepted_media_type(t)) << t;
  // The match is exact: another case, a trailing space or an empty type is refused. The resumed
  // run below leans on this, since its IMAGE/PNG attachment must not reach the model.
  for (const char* t : {"IMAGE/PNG", "image/Png", "image/svg+xml", "application/pdf", "image/png ", ""})
    EXPECT_FALSE(images::accepted_media_type(t)) << t;
  EXPECT_EQ(images::base64(bytes("")), "");
  EXPECT_EQ(images::base64(bytes("f")), "Zg==");
  // These two bytes are chosen to hit the two symbols that differ between base64 alphabets. The
  // bits 111110 111111 1111(00) read as 62, 63 and 60, so "+", "/" and "8", then one "=" of
  // padding. The URL variant would give "-" and "_" instead.
  EXPECT_EQ(images::base64(bytes("\xfb\xff")), "+/8=");
  EXPECT_EQ(images::image_part("image/png", bytes("foo")),
            json({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,Zm9v"}}}}));
}

TEST(RequestImages, MergeIntoTheFirstMessage) {
  const json part = images::image_part("image/gif", bytes("x"));
  const json sys = {{"role", "system"}, {"content", "S"}};
  struct Case {
    const char* name;
    std::vector<json> messages;
    std::vector<json> parts;
    json want_content;  // of messages[1]; null: unchanged
  };
  // Plain text becomes a text part with the images behind it, and an array keeps its parts and
  // gets the images appended. Content that is neither, like the assistant's null, is replaced by
  // the images alone. With no images the content stays a string and is not wrapped in an array.
  const std::vector<Case> cases = {
      {"text",
       {sys, {{"role", "user"}, {"content", "hi"}}},
       {part},
       json::array({{{"type", "text"}, {"text", "hi"}}, part})},
      {"parts",
       {sys, {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "a"}}})}}},
       {part, part},
       json::array({{{"type", "text"}, {"text", "a"}}, part, part})},
      {"other", {sys, {{"role", "assistant"}, {"content", nullptr}}}, {part}, json::array({part})},
      {"no parts", {sys, {{"role", "user"}, {"content", "hi"}}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    auto out = attachments::with_images(c.messages, c.parts);
    // A fatal check, because the lines below index out[0] and out[1].
    ASSERT_EQ(out.size(), c.messages.size()) << c.name;
    EXPECT_EQ(out[0], sys) << c.name;
    EXPECT_EQ(out[1]["content"], c.want_content.is_null() ? c.messages[1]["content"] : c.want_content)
        << c.name;
  }
  // Only the system prompt: nothing to merge into.
  EXPECT_EQ(attachments::with_images({sys}, {part}), std::vector<json>{sys});
}

TEST(RequestImages, EvidenceTriggers) {
  // The call id is the same for every result made here; the rows vary the tool name, the ok flag,
  // the content and the position in the list.
  auto tool = [](std::string name, bool ok, std::string content = "done") -> ConversationItem {
    return ToolItem{"c", std::move(name), ok, std::move(content)};
  };
  const ConversationItem answer = AssistantItem{"", {}, std::nullopt};
  const ConversationItem user = UserItem{"u"};
  struct Due {
    const char* name;
    std::vector<ConversationItem> items;
    bool want;
  };
  // The window is the last four items. With the result fourth from the end it still counts, and
  // one more item behind it pushes it out. A failed call does not count, and the tool name is
  // compared with its case.
  for (const auto& c : std::vector<Due>{
           {"browser ok last", {user, answer, tool("browser_use", true)}, true},
           {"computer ok 4 back", {tool("computer_use", true), answer, user, answer}, true},
           {"failed browser", {answer, tool("browser_use", false)}, false},
           {"ok 5 back", {tool("browser_use", true), answer, user, answer, user}, false},
           {"other tool", {answer, tool("Browser_use", true)}, false},
       })
    EXPECT_EQ(images::screenshot_due(c.items), c.want) << c.name;

  struct Job {
    const char* name;
    std::vector<ConversationItem> items;
    std::optional<std::string> want;
  };
  // What counts are the results after the newest answer, and of those the latest usable one wins.
  // In the second row, reading from the end, {"id":3} has no string id, "not json" does not parse
  // and j2 failed, which leaves j1.
  for (const auto& c : std::vector<Job>{
           {"newest ok playtest after the answer",
            {answer, tool("game_playtest", true, R"({"id":"j1"})"),
             tool("web_playtest", true, R"({"id":"j2"})")},
            "j2"},
           {"failed ones and non-JSON passed over",
            {answer, tool("game_playtest", true, R"({"id":"j1"})"),
             tool("web_playtest", false, R"({"id":"j2"})"), tool("game_playtest", true, "not json"),
             tool("game_playtest", true, R"({"id":3})")},
            "j1"},
           {"before the newest answer",
            {tool("game_playtest", true, R"({"id":"j1"})"), answer},
            std::nullopt},
       })
    EXPECT_EQ(images::fresh_evidence_job(c.items), c.want) << c.name;

  // Narrower than the attachment rule: a GIF is accepted as an attachment but gives no screenshot
  // message. A value that is not a string, or a reply that is not an object, gives an empty result
  // and not an exception.
  EXPECT_FALSE(images::screenshot_message({{"image", "data:image/gif;base64,R0lG"}}));
  EXPECT_FALSE(images::screenshot_message({{"image", 3}}));
  EXPECT_FALSE(images::screenshot_message(json::array()));
  auto m = images::screenshot_message({{"image", "data:image/jpeg;base64,/9j/"}});
  // Must be fatal, since the optional is dereferenced right after.
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["role"], "user");
  ASSERT_EQ((*m)["content"].size(), 2u);
  EXPECT_TRUE(
      (*m)["content"][0]["text"].get<std::string>().starts_with("Fresh pixels from the user-approved"));
  EXPECT_EQ((*m)["content"][1]["image_url"]["url"], "data:image/jpeg;base64,/9j/");
}

class ImageRun : public TurnTest {
 protected:
  // Returns the digest that an attachment row refers to. The failure check is EXPECT because a
  // fatal gtest assertion cannot be used in a function that returns a value; a failed put yields
  // an empty digest.
  std::string put_blob(std::string_view content) {
    auto digest = engine_->storage().blobs().put(content);
    EXPECT_TRUE(digest);
    return digest.value_or("");
  }
  // Writes the row directly, so a test can pair any media type with any blob. The size is 1
  // whatever the content, and the values go into the SQL text unescaped, so they must hold no
  // single quote.
  void attach(const std::string& task, int idx, const std::string& type, const std::string& digest) {
    sql(fmt::format(
        "INSERT INTO task_attachments (task_id, idx, name, media_type, digest, size) VALUES ('{}', {}, "
        "'a{}', '{}', '{}', 1)",
        task, idx, idx, type, digest));
  }
  // Puts a finished task back into the state of a run that was cut off, then drives it again to
  // its end. Both tables have to change first: the task becomes RECOVERING and its run RUNNING.
  void resume(const std::string& id) {
    sql("UPDATE tasks SET state = 'RECOVERING' WHERE id = '" + id +
        "'; UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = '" + id + "'");
    RunCtx inputs;
    inputs.task_id = id;
    inputs.thread_id = id;
    inputs.workspace_id = ws_;
    inputs.binding.model_id = MODEL;
    inputs.access_key = "sk-or-test";
    RunCtx ctx = engine_->agent_runs().run_ctx(std::move(inputs));
    // The detached token drops the coroutine's result, so the end of the run can be seen only
    // through is_running, which the next line waits for.
    asio::co_spawn(io_, tarn_engine::agent::Runs::run_agent(engine_, ctx, true), asio::detached);
    until([&] { return !engine_->agent_runs().is_running(id); });
  }
  std::vector<json> chats() {
    std::vector<json> out;
    // The same fake provider also answers /image, so the requests are filtered by target. Their
    // recorded order is kept, which lets tests pick a request by its index.
    for (const auto& r : provider_.requests())
      if (r.target == "/chat/completions") out.push_back(json::parse(r.body));
    return out;
  }
};

TEST_F(ImageRun, AttachmentsOnceAndAScreenshotAfterTheBrowser) {
  provider_.on("/chat/completions", answer({say("first drive"), finish("stop", 1, 1, 0)}));
  auto [state, reason] = run_to_end();
  ASSERT_EQ(state, "SUCCEEDED") << reason;
  const std::string id = running_;
  const std::string png = put_blob("PNGDATA"), pdf = put_blob("%PDF"), webp = put_blob("WEBP");
  // Five rows, two of them usable: 0 and 4. Rows 2 and 3 point at the same blob as row 0 and are
  // still left out, so the stored media type decides and not the content.
  attach(id, 0, "image/png", png);
  attach(id, 1, "application/pdf", pdf);
  attach(id, 2, "IMAGE/PNG", png);
  attach(id, 3, "image/svg+xml", png);
  attach(id, 4, "image/webp", webp);

  provider_.on("/image", Reply::json(200, json({{"image", "data:image/png;base64,U0NSRUVO"}}).dump()));
  // The desktop application's two variables; the URL with its final "/".
  const std::string token(64, 'a');
  ::unsetenv("TARN_HOST_OPERATOR_URL");
  ::setenv("TARN_HOST_OPERATOR_TOKEN", token.c_str(), 1);
  // The environment belongs to the whole process. The destructor clears both variables on every
  // way out, including the early return of a failed ASSERT, so later tests do not see them.
  struct Unset {
    ~Unset() {
      ::unsetenv("TARN_HOST_OPERATOR_URL");
      ::unsetenv("TARN_HOST_OPERATOR_TOKEN");
    }
  } unset;
  provider_.on(
      "/chat/completions",
      std::vector<Reply>{answer({call("u1", "computer_use", json::object()), finish("tool_calls", 1, 1, 0)}),
                         answer({call("u2", "browser_use", json::object()), finish("tool_calls", 1, 1, 0)}),
                         answer({say("Done."), finish("stop", 1, 1, 0)})});
  // This runs between two model requests, which makes it the place to change things in mid-drive.
  // The lambda holds references to locals of the test; that works because resume returns only
  // after the run has ended.
  engine_->agent_turns().use_execute(
      [&](Engine&, const RunCtx&, Work&,
          const tarn_domain::api::AgentToolCallItem& c) -> asio::awaitable<Result<ToolOutcome>> {
        // Attachments added meanwhile are not read again within this drive.
        if (c.id == "u1") attach(id, 5, "image/gif", png);
        // Set only now, so the request after u1 is built without an operator URL and the one after
        // u2 with it. The "/image" filter further down matches exactly, so a doubled slash in the
        // joined URL would show as zero operator requests.
        if (c.id == "u2") ::setenv("TARN_HOST_OPERATOR_URL", (provider_.base_url() + "/").c_str(), 1);
        co_return ToolOutcome{"used", true, false};
      });
  const std::size_t before = chats().size();
  resume(id);
  auto all = chats();
  // One request for each scripted answer. Fatal, because before + 1 and before + 2 are used as
  // indexes below.
  ASSERT_EQ(all.size(), before + 3);

  const std::string png_url = "data:image/png;base64," + images::base64(bytes("PNGDATA"));
  const std::string webp_url = "data:image/webp;base64," + images::base64(bytes("WEBP"));
  for (std::size_t i = before; i < all.size(); ++i) {
    // Message 0 is the system prompt; the images are merged into the message after it.
    const json& first = all[i]["messages"][1];
    ASSERT_TRUE(first["content"].is_array()) << first;
    std::vector<std::string> urls;
    for (const auto& part : first["content"])
      if (part["type"] == "image_url") urls.push_back(part["image_url"]["url"]);
    // The order follows idx: the PNG at 0, then the WebP at 4. The GIF row added during u1 has an
    // accepted type, yet it must be missing from the later requests too.
    EXPECT_EQ(urls, (std::vector<std::string>{png_url, webp_url})) << "request " << i - before;
    EXPECT_TRUE(
        first["content"][0]["text"].get<std::string>().starts_with("add two files\n\n---\nTask context"));
  }
  // After computer_use with no operator configured: no request, no message.
  const json& second = all[before + 1]["messages"];
  EXPECT_EQ(second.back()["role"], "tool");
  // After browser_use: the screenshot message comes last, after every conversation message.
  const json& third = all[before + 2]["messages"];
  ASSERT_EQ(third.back()["role"], "user");
  EXPECT_EQ(third.back()["content"][1]["image_url"]["url"], "data:image/png;base64,U0NSRUVO");
  EXPECT_EQ(third[third.size() - 2]["role"], "tool");
  // The message lives only in that request.
  EXPECT_EQ(count("SELECT count(*) FROM conversation_items WHERE item LIKE '%U0NSRUVO%'"), 0);

  std::vector<tarn_test::Received> op;
  for (const auto& r : provider_.requests())
    if (r.target == "/image") op.push_back(r);
  // Three model requests but a single fetch. The first has no tool result behind it, the second
  // has one but no URL yet, and the third has both.
  ASSERT_EQ(op.size(), 1u);
  EXPECT_EQ(op[0].method, "POST");
  EXPECT_EQ(json::parse(op[0].body), json({{"task", id}}));
  EXPECT_EQ(op[0].headers["authorization"], "Bearer " + token);
}

TEST_F(ImageRun, AnUnreadableImageFailsTheCallAndIsTriedAgain) {
  provider_.on("/chat/completions", answer({say("x"), finish("stop", 1, 1, 0)}));
  run_to_end();
  // As long as the other digests' hex text would be, but no blob is stored under it in this test,
  // so the row exists and its content cannot be read.
  const std::string missing = std::string(64, 'a');
  attach(running_, 0, "image/jpeg", missing);
  RunCtx ctx;
  ctx.task_id = running_;
  Work work;
  auto failed = run(tarn_engine::agent::load_attachment_images(*engine_, ctx, work));
  EXPECT_FALSE(failed);
  // The list must stay unset after a failure. An empty list would count as loaded, and the images
  // would then be missing for the rest of the drive.
  EXPECT_FALSE(work.attachment_images);
  // No WHERE clause is needed, as the test attached a single row. The same work object is used
  // again, which shows that the failed attempt left nothing behind that blocks the second.
  sql("UPDATE task_attachments SET digest = '" + put_blob("JPEG") + "'");
  ASSERT_TRUE(run(tarn_engine::agent::load_attachment_images(*engine_, ctx, work)));
  ASSERT_TRUE(work.attachment_images);
  EXPECT_EQ(work.attachment_images->size(), 1u);
  // A task without image attachments: an empty list, kept.
  Work none;
  ctx.task_id = "no-such-task";
  ASSERT_TRUE(run(tarn_engine::agent::load_attachment_images(*engine_, ctx, none)));
  ASSERT_TRUE(none.attachment_images);
  EXPECT_TRUE(none.attachment_images->empty());
}

}  // namespace
}  // namespace images_test
}  // namespace turn_test

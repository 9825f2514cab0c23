// The media studio through the real binary: the catalog, the job methods, and
// the worker sending each generation to a scripted model router once, with
// real media in the router's answers and a kill -9 at the worst moments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/studio_e2e.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace studio_test {
namespace {

using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::Reply;
using tarn_test::Step;
using tarn_test::wait_until;
using namespace std::chrono_literals;

// Both ids stand in the lists that live() scripts and in the bodies of image() and video(), so a
// change here keeps the two sides in step.
constexpr const char* IMAGE_MODEL = "google/gemini-3-pro-image";
constexpr const char* VIDEO_MODEL = "google/veo-3.1";
// Expected when the router did answer the POST but the answer settles nothing: a 500, a 200
// without usable JSON, bytes that are no image, or a video id that cannot be used.
constexpr const char* NOT_CONFIRMED =
    "Generation could not be confirmed. The request was not retried to prevent duplicates.";
// Expected when the core died between sending and hearing back, so a restarted core finds the job
// still in submitting.
constexpr const char* NOT_RECEIVED =
    "Generation response was not received. The same request was not automatically retried.";

// The number fills the first eight hex digits, so uuid(10) starts with 0000000a and different
// numbers give different ids. The buffer holds 36 characters and the closing NUL.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-1c2d-4e5f-8a9b-0c1d2e3f4a5b", n);
  return text;
}

// Real media, made once.
const std::string& png() {
  // A function-local static runs the command on the first call and keeps the bytes for the life of
  // the process, so tests compare against the same bytes the router sent.
  static const std::string bytes = tarn_test::shell_output("convert -size 8x8 xc:red png:-");
  return bytes;
}
const std::string& mp4() {
  // The lambda reads the clip into the return value before its temporary directory object is
  // destroyed; from then on only the bytes in memory are used.
  static const std::string bytes = [] {
    tarn_test::TempDir dir("tarn-e2e-studio-media");
    const auto file = dir / "clip.mp4";
    // The clip goes to a file and not to stdout because the MP4 muxer needs an output it can seek
    // in.
    tarn_test::shell_output("ffmpeg -loglevel error -f lavfi -i color=c=blue:s=64x64:d=1 -pix_fmt yuv420p " +
                            file.string());
    return tarn_test::read_file(file);
  }();
  return bytes;
}

// The cost of 0.04 is not decoration: the image test expects to find it again in the job's usage
// column.
Reply image_answer(const std::string& bytes) {
  return Reply::json(200, json({{"data", {{{"b64_json", tarn_engine::util::encode_base64(bytes)}}}},
                                {"usage", {{"cost", 0.04}}}})
                              .dump());
}

// The router's live lists, the image model's endpoints and its answer.
void live(tarn_test::ScriptedProvider& p) {
  // Call this before submitting, since the worker consults the lists before it posts. A test
  // changes one route by calling on() again for the same target afterwards. There is no route here
  // for posting a video; tests that need one add it.
  p.on("/images/models",
       Reply::json(200, json({{"data",
                               {{{"id", IMAGE_MODEL},
                                 {"supported_parameters", {{"aspect_ratio", {{"values", {"1:1"}}}}}}}}}})
                            .dump()));
  p.on("/videos/models", Reply::json(200, json({{"data",
                                                 {{{"id", VIDEO_MODEL},
                                                   {"supported_aspect_ratios", {"16:9"}},
                                                   {"supported_resolutions", {"720p"}},
                                                   {"supported_durations", {4, 6, 8}},
                                                   {"generate_audio", true}}}}})
                                              .dump()));
  // The provider_tag given here is what the worker must name under "only" in the image POST, which
  // ties the generation to this one endpoint.
  p.on(std::string("/images/models/") + IMAGE_MODEL + "/endpoints",
       Reply::json(200, json({{"data",
                               {{"endpoints",
                                 {{{"provider_tag", "google-vertex"},
                                   {"supported_parameters", {{"aspect_ratio", {{"values", {"1:1"}}}}}}}}}}}})
                            .dump()));
  p.on("/images", image_answer(png()));
}

// Aspect, resolution and duration are left out on purpose: the core accepts that and stores them
// as null.
json image(const std::string& id, const std::string& prompt = "a red square") {
  return {{"id", id}, {"kind", "image"}, {"model", IMAGE_MODEL}, {"prompt", prompt}, {"audio", false}};
}
// Aspect and duration are picked from what live() offers for this model, 16:9 and one of 4, 6 or 8
// seconds, so the worker has no reason to refuse the job.
json video(const std::string& id) {
  return {{"id", id},         {"kind", "video"}, {"model", VIDEO_MODEL}, {"prompt", "blue"},
          {"aspect", "16:9"}, {"duration", 4},   {"audio", false}};
}

// The tests look at the core from two sides: through its own methods with ok() and err(), and
// straight into its database and blob directory with column(), sql() and blob(). The second way
// still works when the core is dead or its job list fails.
class StudioE2E : public tarn_test::StudioE2eFixture {
 protected:
  StudioE2E() : StudioE2eFixture("tarn-e2e-studio", 30s) {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing image tool shows up
    // here and not as a puzzling job state later.
    ASSERT_GT(png().size(), 8u);
    start();
  }
  // SIGKILL cannot be caught, so the core gets no chance to tidy up and the next start() meets the
  // database exactly as the last commit left it.
  void kill9() {
    ::kill(core_->pid(), SIGKILL);
    // The exit code follows the shell's convention for death by signal: 128 + 9 = 137. Any other
    // value means the core had ended by itself before the signal.
    EXPECT_EQ(core_->wait_exit(), 128 + SIGKILL);
    core_.reset();
  }
  // This goes through studio.jobs, so it sees at most the hundred newest jobs and cannot be used
  // while an unreadable row is in the table. An absent job gives null, which settled() must test
  // for before it asks for a field.
  json job(const std::string& id) {
    const json jobs = ok("studio.jobs", json::object())["jobs"];
    for (const auto& j : jobs)
      if (j["request"]["id"] == id) return j;
    return nullptr;
  }
  // The job once it reached `state` (or as it stood when the wait ended).
  json settled(const std::string& id, const std::string& state) {
    json j;
    // This polls, so a state that passes quickly can be missed. Wait for states in which a job
    // rests, and check the ones in between with events().
    wait_until([&] {
      j = job(id);
      return j.is_object() && j.value("state", "") == state;
    });
    // If the job never appeared, j is null and indexing it yields a null state, so this reports a
    // failed comparison and does not throw.
    EXPECT_EQ(j["state"], state) << j.dump() << core_->stderr_text();
    return j;
  }
  // The states the job's events carried, in order.
  std::string events(const std::string& id) const {
    // Rows come back joined by a bar, as in queued|submitting|completed. Sorting by seq makes the
    // comparison one of order as well as content.
    return column(
        "SELECT json_extract(payload, '$.state') FROM events WHERE json_extract(payload, '$.job_id') = '" +
        id + "' ORDER BY seq");
  }
  std::string blob(const std::string& digest) const {
    // Blobs are spread over directories named by the first two characters of the digest: ab12...
    // lies in blobs/ab/ab12...
    return tarn_test::read_file(data() / "blobs" / digest.substr(0, 2) / digest);
  }
  // This writes through a second connection while the core may be running. An ASSERT that fails in
  // here returns from this helper only; the calling test is marked failed but goes on.
  void sql(const std::string& statement) const {
    auto c =
        tarn_engine::storage::Connection::open(data() / "tarn.db", tarn_engine::storage::OpenMode::ReadWrite);
    ASSERT_TRUE(c);
    // Wait up to 10 seconds for the core to release its write lock; without this a collision would
    // fail at once with a busy error.
    ASSERT_TRUE(c->execute("PRAGMA busy_timeout = 10000"));
    ASSERT_TRUE(c->execute(statement)) << statement;
  }
};

TEST_F(StudioE2E, SubmitChecksTheRequestInOrder) {
  std::string long_prompt(8001, 'a');
  struct Case {
    const char* what;
    json body;
    std::string message;
  };
  // The body is taken by value, so base stays as it was and calls can be nested to break two rules
  // in one request.
  auto with = [](json b, const char* key, json v) {
    b[key] = std::move(v);
    return b;
  };
  const json base = image(uuid(1));
  // The first id has no dashes but is padded to 36 characters, so a check of the length alone
  // would let it through. The second case breaks two rules at once, and the message shows which
  // check comes first.
  const std::vector<Case> cases = {
      {"id without dashes", with(base, "id", "0b7e4f6a1c2d4e5f8a9b0c1d2e3f4a5b0000"), "id must be a UUID"},
      {"id and blank prompt: the id first", with(with(base, "id", "x"), "prompt", " "), "id must be a UUID"},
      {"blank prompt", with(base, "prompt", " \n\t"), "describe the scene you want to create first"},
      {"8001 bytes", with(base, "prompt", long_prompt), "the prompt is longer than 8000 bytes"},
      {"a model only the router offers", with(base, "model", "acme/paint-1"), "unknown Studio model"},
      {"an image model asked for video", with(base, "kind", "video"), "unknown Studio model"},
      {"aspect of 13 characters", with(base, "aspect", "1234567890123"),
       "invalid aspect ratio or resolution"},
      {"aspect with a space", with(base, "aspect", "1 1"), "invalid aspect ratio or resolution"},
      {"resolution", with(base, "resolution", ""), "invalid aspect ratio or resolution"},
      {"duration 0", with(video(uuid(1)), "duration", 0), "duration must be 1..60 seconds"},
      {"duration 61", with(video(uuid(1)), "duration", 61), "duration must be 1..60 seconds"},
      {"image with audio", with(base, "audio", true), "video settings cannot be used for an image request"},
      {"image with a duration", with(base, "duration", 4),
       "video settings cannot be used for an image request"},
  };
  // The whole error object is compared, so a changed code or retry class fails as surely as a
  // changed message.
  for (const auto& c : cases)
    EXPECT_EQ(err("studio.submit", c.body),
              (json{{"code", "INVALID_REQUEST"}, {"message", c.message}, {"retry_class", "NEVER"}}))
        << c.what;
  // A refused request must leave no row behind, or the worker could pick it up later.
  EXPECT_EQ(column("SELECT count(*) FROM studio_jobs"), "0");
  // 8000 bytes and an upper-case id pass.
  router().on("/images/models", Reply::text(503, "down"));  // the worker leaves it failed, not sent
  json done = ok("studio.submit", with(with(base, "id", "0B7E4F6A-1C2D-4E5F-8A9B-0C1D2E3F4A5B"), "prompt",
                                       std::string(8000, 'a')));
  EXPECT_EQ(done["created"], true);
}

TEST_F(StudioE2E, ARepeatAnswersTheStoredJobAndAnotherRequestConflicts) {
  // SetUp has already started a core with a key; this one starts without.
  stop();
  start(false);
  // No key: nothing new is queued.
  EXPECT_EQ(err("studio.submit", image(uuid(1))),
            (json{{"code", "NOT_FOUND"},
                  {"message", "no key stored for openrouter: add it in Settings"},
                  {"retry_class", "NEVER"}}));
  ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk"}});
  // Hold the worker off: the router answers nothing for the live lists yet.
  auto held = std::make_shared<std::atomic<bool>>(false);
  // Both list replies share one flag, so a single store at the end of the test releases them
  // together. Until then the worker lacks the lists it needs before it can post.
  Reply slow = Reply::json(200, "{}");
  slow.held = held;
  router().on("/images/models", slow);
  router().on("/videos/models", slow);
  // The newline and the slash pin down the escaping of the stored text: the newline becomes \n and
  // the slash stays as it is.
  json body = image(uuid(1), "a line\nand a / slash");
  json first = ok("studio.submit", body);
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["job"]["bytes"], "0");
  EXPECT_EQ(first["job"]["media_type"], nullptr);
  // The text is compared byte for byte: fixed key order, and null for settings the caller left
  // out. That fixed form is what lets a repeat be recognised whatever order its keys came in.
  EXPECT_EQ(column("SELECT request FROM studio_jobs"),
            "{\"id\":\"" + uuid(1) +
                "\",\"kind\":\"image\",\"model\":\"google/gemini-3-pro-image\",\"prompt\":\"a line\\nand a / "
                "slash\",\"aspect\":null,\"resolution\":null,\"duration\":null,\"audio\":false}");
  // The same request in another key order: the same job, no new event.
  json reordered =
      json::parse("{\"audio\":false,\"prompt\":\"a line\\nand a / slash\",\"model\":\"" +
                  std::string(IMAGE_MODEL) + "\",\"kind\":\"image\",\"id\":\"" + uuid(1) + "\"}");
  json again = ok("studio.submit", reordered);
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["job"]["request"], first["job"]["request"]);
  EXPECT_EQ(again["job"]["created_at_unix_ms"], first["job"]["created_at_unix_ms"]);
  EXPECT_EQ(err("studio.submit", image(uuid(1), "another prompt")),
            (json{{"code", "COMMAND_CONFLICT"},
                  {"message", "this generation id belongs to a different request"},
                  {"retry_class", "NEVER"}}));
  // Only an optional setting differs, going from absent to 1:1, and that is enough to make it
  // another request.
  json aspect = body;
  aspect["aspect"] = "1:1";
  EXPECT_EQ(err("studio.submit", aspect),
            (json{{"code", "COMMAND_CONFLICT"},
                  {"message", "this generation id belongs to a different request"},
                  {"retry_class", "NEVER"}}));
  EXPECT_EQ(
      column("SELECT prompt FROM (SELECT json_extract(request, '$.prompt') AS prompt FROM studio_jobs)"),
      "a line\nand a / slash");
  // Without a key the repeat still passes.
  ok("credentials.delete", {{"provider_id", "openrouter"}});
  // The stored job has to be found before the missing key is considered, so a client that lost the
  // first answer can still learn what became of it.
  EXPECT_EQ(ok("studio.submit", body)["created"], false);
  // Only the first state is compared, because the worker may add others in its own time. The count
  // below then shows that the repeats added no second queued event.
  EXPECT_EQ(events(uuid(1)).substr(0, 6), "queued");
  EXPECT_EQ(column("SELECT count(*) FROM events WHERE json_extract(payload, '$.state') = 'queued'"), "1");
  held->store(true);
}

TEST_F(StudioE2E, CatalogIsOfflineWithoutAKeyAndFetchedOnceForConcurrentCallers) {
  live(router());
  Reply slow = Reply::json(200, json({{"data", {{{"id", IMAGE_MODEL}}}}}).dump());
  // The delay keeps the first fetch open long enough for the second request to arrive while it is
  // still running.
  slow.header_delay = 300ms;
  router().on("/images/models", slow);
  // Two callers at once: one fetch, both answered from it.
  core_->send(tarn_test::request("c1", "studio.catalog", json::object()));
  core_->send(tarn_test::request("c2", "studio.catalog", json::object()));
  // The answers may come in either order, so the loop checks what both must hold and does not look
  // at the request ids.
  for (int i = 0; i < 2; ++i) {
    auto frame = core_->read(30s);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["body"]["live"], true) << frame->dump();
    EXPECT_EQ((*frame)["body"]["models"][1]["available"], true);
    EXPECT_EQ((*frame)["body"]["models"][0]["unavailable_reason"], "Not offered by OpenRouter right now.");
  }
  EXPECT_EQ(router().count("/images/models"), 1u);
  EXPECT_EQ(router().count("/videos/models"), 1u);
  // The key gone: offline, even with a fresh list cached.
  ok("credentials.delete", {{"provider_id", "openrouter"}});
  json offline = ok("studio.catalog", json::object());
  EXPECT_EQ(offline["live"], false);
  EXPECT_EQ(offline["note"], "Add an OpenRouter key in Settings to use Studio.");
  // Offline the catalog still lists all its models and marks each one unavailable. Adding or
  // removing a model changes this number, and the indices 0 and 1 above depend on the order.
  ASSERT_EQ(offline["models"].size(), 20u);
  for (const auto& m : offline["models"]) {
    EXPECT_EQ(m["available"], false);
    EXPECT_EQ(m["unavailable_reason"], "Add an OpenRouter key in Settings to use Studio.");
  }
  EXPECT_EQ(router().count("/images/models"), 1u);
}

TEST_F(StudioE2E, AFailedVideosListGivesTheOfflineCatalogAndCachesNothing) {
  live(router());
  // The replies are used in turn: the first catalog call gets the 500, the second an empty list.
  // An empty list is still a live answer.
  router().on("/videos/models",
              std::vector<Reply>{Reply::text(500, "down"), Reply::json(200, "{\"data\":[]}")});
  json failed = ok("studio.catalog", json::object());
  EXPECT_EQ(failed["live"], false);
  EXPECT_EQ(failed["note"], "OpenRouter's model list could not be loaded. Try again later.");
  EXPECT_EQ(failed["models"][1]["unavailable_reason"],
            "OpenRouter's model list could not be loaded. Try again later.");
  json next = ok("studio.catalog", json::object());
  EXPECT_EQ(next["live"], true);
  EXPECT_EQ(next["note"], nullptr);
  // The image list had loaded well the first time and is fetched again all the same, so half a
  // result is not kept.
  EXPECT_EQ(router().count("/images/models"), 2u);
}

TEST_F(StudioE2E, CancelListAndTheHundredNewest) {
  // No router lists: every claimed job fails before anything is sent.
  router().on("/images/models", Reply::text(503, "down"));
  // A job the worker already took cannot be cancelled.
  sql("INSERT INTO studio_jobs (id, request, kind, state, created_at_ms, updated_at_ms) VALUES ('" +
      uuid(900) + "', '{}', 'image', 'generating', 1, 1)");
  EXPECT_EQ(err("studio.cancel", {{"id", uuid(900)}}),
            (json{{"code", "INVALID_TRANSITION"},
                  {"message",
                   "only a queued generation can be cancelled; this one was already sent to the provider"},
                  {"retry_class", "NEVER"}}));
  // The planted row must go, so that the 101 rows below are the whole table when the list is
  // counted.
  sql("DELETE FROM studio_jobs");
  EXPECT_EQ(err("studio.cancel", {{"id", "nope"}})["message"], "id must be a UUID");
  EXPECT_EQ(err("studio.cancel", {{"id", uuid(5)}}),
            (json{{"code", "NOT_FOUND"}, {"message", "unknown generation"}, {"retry_class", "NEVER"}}));
  // 101 queued rows planted beside the core, oldest first; the worker has no key for them.
  ok("credentials.delete", {{"provider_id", "openrouter"}});
  std::string values;
  for (int i = 0; i < 101; ++i) {
    const std::string id = uuid(100 + i);
    if (!values.empty()) values += ",";
    // The request has to be real JSON because studio.jobs parses the rows it returns. The default
    // prompt has no single quote, so it can be pasted into the SQL as it is.
    values +=
        "('" + id + "', '" + image(id).dump() + "', 'image', 'queued', " + std::to_string(1000 + i) + ", 0)";
  }
  sql("INSERT INTO studio_jobs (id, request, kind, state, created_at_ms, updated_at_ms) VALUES " + values);
  // Rows run from uuid(100) at time 1000 to uuid(200) at time 1100. Newest first and cut at 100,
  // the list starts with uuid(200), ends with uuid(101) and drops uuid(100).
  json jobs = ok("studio.jobs", json::object())["jobs"];
  ASSERT_EQ(jobs.size(), 100u);
  EXPECT_EQ(jobs.front()["request"]["id"], uuid(200));
  EXPECT_EQ(jobs.front()["created_at_unix_ms"], "1100");
  EXPECT_EQ(jobs.back()["request"]["id"], uuid(101));
  json cancelled = ok("studio.cancel", {{"id", uuid(150)}});
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["notice"], "Cancelled before it was sent.");
  // A second cancel answers with the same job and adds no event. The planted row never had a
  // queued event, so cancelled stands alone below.
  EXPECT_EQ(ok("studio.cancel", {{"id", uuid(150)}}), cancelled);
  EXPECT_EQ(events(uuid(150)), "cancelled");
  // One unreadable row makes the whole list fail.
  sql("UPDATE studio_jobs SET request = '{\"id\":' WHERE id = '" + uuid(160) + "'");
  EXPECT_EQ(err("studio.jobs", json::object()), (json{{"code", "CORRUPTION"},
                                                      {"message", "stored Studio request is unreadable"},
                                                      {"retry_class", "NEVER"}}));
}

TEST_F(StudioE2E, AnImageIsSentOnceStoredAndListed) {
  live(router());
  const std::string id = uuid(1);
  ok("studio.submit", image(id));
  json done = settled(id, "completed");
  EXPECT_EQ(done["media_type"], "image/png");
  EXPECT_EQ(done["bytes"], std::to_string(png().size()));
  EXPECT_EQ(done["notice"], "");
  EXPECT_EQ(events(id), "queued|submitting|completed");
  const std::string digest = column("SELECT digest FROM studio_jobs WHERE id = '" + id + "'");
  EXPECT_EQ(blob(digest), png());
  const auto file = data() / "blobs" / digest.substr(0, 2) / digest;
  // An outside tool recomputes the BLAKE3 hash, so the digest is checked against the file's
  // content and not merely against its name. The newline is the tool's own.
  EXPECT_EQ(tarn_test::shell_output("b3sum --no-names " + file.string()), digest + "\n");
  EXPECT_EQ(column("SELECT usage || ' ' || bytes FROM studio_jobs"),
            "{\"cost\":0.04} " + std::to_string(png().size()));
  EXPECT_EQ(column("SELECT size FROM blobs WHERE digest = '" + digest + "'"), std::to_string(png().size()));
  // Exactly one such request must exist before the loop, which would otherwise pass without
  // checking anything.
  ASSERT_EQ(router().count("/images"), 1u);
  for (const auto& r : router().requests()) {
    // The recorded requests also include the fetches of the lists and endpoints.
    if (r.target != "/images") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-or-studio");
    EXPECT_EQ(r.headers.at("x-title"), "Corvane");
    // The aspect was not given, so it must not appear in the body. Fallbacks are off and the one
    // provider is the tag from the endpoints list.
    EXPECT_EQ(
        json::parse(r.body),
        (json{{"model", IMAGE_MODEL},
              {"prompt", "a red square"},
              {"provider",
               {{"allow_fallbacks", false}, {"only", {"google-vertex"}}, {"require_parameters", true}}}}));
  }
  // The artifact list is polled on its own, as the job reaching completed does not promise that
  // the artifact is listed at that same moment.
  bool listed = wait_until([&] {
    const json artifacts = ok("artifacts.list", json::object())["artifacts"];
    for (const auto& a : artifacts)
      if (a["id"] == "studio:" + id) return a["size"] == std::to_string(png().size());
    return false;
  });
  EXPECT_TRUE(listed);
  // The key did reach the router, as checked above, but must not turn up in the core's log.
  EXPECT_EQ(core_->stderr_text().find("sk-or-studio"), std::string::npos);
}

TEST_F(StudioE2E, AVideoIsAcceptedPolledLaterAndDownloaded) {
  live(router());
  router().on("/videos", Reply::json(200, "{\"id\":\"vid_1\"}"));
  // The first poll finds the video unfinished, the second finds it done and carries the usage that
  // ends up in the job's row.
  router().on("/videos/vid_1",
              std::vector<Reply>{Reply::json(200, "{\"status\":\"in_progress\"}"),
                                 Reply::json(200, "{\"status\":\"completed\",\"usage\":{\"cost\":1.5}}")});
  Reply content;
  content.body = {Step::send(mp4())};
  router().on("/videos/vid_1/content", content);
  const std::string id = uuid(2);
  ok("studio.submit", video(id));
  settled(id, "generating");
  // The lease is measured against the row's own update time, so the check does not depend on the
  // clock: 15000 ms to the next poll, and no owner while the job waits.
  EXPECT_EQ(
      column("SELECT remote_id || ' ' || (lease_until_ms - updated_at_ms) || ' ' || (owner IS NULL) FROM "
             "studio_jobs"),
      "vid_1 15000 1");
  ASSERT_EQ(router().count("/videos"), 1u);
  for (const auto& r : router().requests()) {
    if (r.target != "/videos") continue;
    EXPECT_EQ(json::parse(r.body), (json{{"aspect_ratio", "16:9"},
                                         {"duration", 4},
                                         {"generate_audio", false},
                                         {"model", VIDEO_MODEL},
                                         {"prompt", "blue"}}));
  }
  // The poll is due only 15 s later; bring it forward rather than wait.
  sql("UPDATE studio_jobs SET lease_until_ms = 0");
  ASSERT_TRUE(wait_until([&] { return router().count("/videos/vid_1") == 1; }));
  // The poll counts as soon as the router sees it, before the worker has written the next due
  // time. Without this wait the update below could be overwritten by that write, and the next poll
  // would be 15 seconds off.
  ASSERT_TRUE(wait_until([&] { return column("SELECT lease_until_ms > 0 FROM studio_jobs") == "1"; }));
  EXPECT_EQ(job(id)["state"], "generating");
  // A poll that finds the video still in progress adds no event.
  EXPECT_EQ(events(id), "queued|submitting|generating");
  sql("UPDATE studio_jobs SET lease_until_ms = 0");
  json done = settled(id, "completed");
  EXPECT_EQ(done["media_type"], "video/mp4");
  EXPECT_EQ(events(id), "queued|submitting|generating|completed");
  const std::string digest = column("SELECT digest FROM studio_jobs");
  EXPECT_EQ(blob(digest), mp4());
  const auto file = data() / "blobs" / digest.substr(0, 2) / digest;
  // One line of output means one stream, and that it is video shows the stored bytes are a
  // playable file and not just a matching copy.
  EXPECT_EQ(tarn_test::shell_output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                    file.string()),
            "video\n");
  EXPECT_EQ(column("SELECT usage FROM studio_jobs"), "{\"cost\":1.5}");
  EXPECT_EQ(router().count("/videos"), 1u);
}

TEST_F(StudioE2E, RefusalsFailAndDoubtsReconcileWithOnePostEach) {
  live(router());
  struct Case {
    Reply reply;
    std::string state;
    std::string notice;
  };
  // This is valid JSON with valid base64 whose content is no image, so the doubt arises only after
  // decoding.
  auto html = Reply::json(
      200, json({{"data", {{{"b64_json", tarn_engine::util::encode_base64("<html>hi</html>")}}}}}).dump());
  // A 4xx says the router refused, so the job is failed. A 500 or an unusable 200 leaves open
  // whether something was generated and paid for, so the job goes to reconcile and is not sent
  // again.
  std::vector<Case> cases = {
      {Reply::text(401, "no"), "failed", "OpenRouter access was denied. Check the connection key."},
      {Reply::text(402, "no"), "failed", "The OpenRouter account cannot fund this generation."},
      {Reply::text(403, "no"), "failed", "OpenRouter access was denied. Check the connection key."},
      {Reply::text(429, "no"), "failed", "The provider is busy. This request was not automatically retried."},
      {Reply::text(404, "no"), "failed", "The provider rejected this generation request."},
      {Reply::text(500, "oops"), "reconcile", NOT_CONFIRMED},
      {Reply::text(200, "<html>not json</html>"), "reconcile", NOT_CONFIRMED},
      {html, "reconcile", NOT_CONFIRMED},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    router().on("/images", cases[i].reply);
    // The ids run from uuid(10) to uuid(17). The 500 is at index 5, hence the uuid(15) in the log
    // check after the loop.
    const std::string id = uuid(static_cast<int>(10 + i));
    ok("studio.submit", image(id));
    json j = settled(id, cases[i].state);
    EXPECT_EQ(j["notice"], cases[i].notice) << i;
    // The count runs on over all cases, so it would also catch a late second POST for an earlier
    // job.
    EXPECT_EQ(router().count("/images"), i + 1) << i;
    EXPECT_EQ(events(id), "queued|submitting|" + cases[i].state) << i;
  }
  EXPECT_EQ(column("SELECT count(*) FROM studio_jobs WHERE digest IS NOT NULL"), "0");
  EXPECT_NE(core_->stderr_text().find("studio job " + uuid(15) + ": OpenRouter HTTP 500"), std::string::npos);
  // A video id that could climb out of its address.
  router().on("/videos", Reply::json(200, "{\"id\":\"../x\"}"));
  ok("studio.submit", video(uuid(30)));
  EXPECT_EQ(settled(uuid(30), "reconcile")["notice"], NOT_CONFIRMED);
  EXPECT_EQ(router().count("/videos"), 1u);
  // A curated model the live list lacks: failed, nothing sent.
  json missing = image(uuid(31));
  // The core knows this model, so submit accepts it; the refusal comes later, when the worker
  // compares it with the live list.
  missing["model"] = "openai/gpt-image-2.5-sunburst";
  ok("studio.submit", missing);
  EXPECT_EQ(settled(uuid(31), "failed")["notice"],
            "The model or selected settings are currently unavailable. Adjust the settings and start a new "
            "generation.");
  EXPECT_EQ(router().count("/images"), cases.size());
}

TEST_F(StudioE2E, AnUnreadableStoredRequestFailsItsJobAndTheNextOneRuns) {
  live(router());
  // With the core down, the bad row can be planted before any worker sees it.
  stop();
  const std::string bad = uuid(40), good = uuid(41);
  // The quotes are escaped twice, once for C++ and once for the shell's double quotes, so that
  // SQLite receives the cut-off text {"id": as the request.
  tarn_test::shell_output(
      "sqlite3 " + (data() / "tarn.db").string() +
      " \"INSERT INTO studio_jobs (id, request, kind, state, created_at_ms, updated_at_ms) "
      "VALUES ('" +
      bad + "', '{\\\"id\\\":', 'image', 'queued', 1, 1)\"");
  ASSERT_EQ(column("SELECT state FROM studio_jobs"), "queued");
  start(false);
  // No key yet, so the worker has not looked at the row before the good job is queued.
  ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-studio"}});
  ok("studio.submit", image(good));
  // The list fails whole while the unreadable row is kept, so the rows are read directly.
  EXPECT_TRUE(wait_until(
      [&] { return column("SELECT state FROM studio_jobs WHERE id = '" + good + "'") == "completed"; }));
  EXPECT_EQ(err("studio.jobs", json::object())["code"], "CORRUPTION");
  // The bad row gets no wait of its own: with a creation time of 1 it is the older one, and the
  // test counts on the worker having dealt with it before the good job.
  EXPECT_EQ(column("SELECT state || ' ' || notice FROM studio_jobs WHERE id = '" + bad + "'"),
            "failed The stored request could not be read; it was not sent again.");
  // No submitting event: the job failed before the worker ever marked it as being sent.
  EXPECT_EQ(events(bad), "failed");
  EXPECT_NE(
      core_->stderr_text().find("[tarn-core] studio job " + bad + ": stored Studio request is unreadable"),
      std::string::npos);
  EXPECT_EQ(router().count("/images"), 1u);
}

TEST_F(StudioE2E, AKillDuringTheSendReconcilesAndAKillDuringTheDownloadDownloadsAgain) {
  live(router());
  auto held = std::make_shared<std::atomic<bool>>(false);
  Reply hold = image_answer(png());
  // The router takes the request and counts it but holds back the answer, which fixes the core at
  // the point where it cannot know the outcome.
  hold.held = held;
  router().on("/images", hold);
  const std::string sent = uuid(50);
  ok("studio.submit", image(sent));
  ASSERT_TRUE(wait_until([&] { return router().count("/images") == 1; }));
  // The state is already on disk when the router has the request. That order is what lets a
  // restarted core tell a job that may have been sent from one still queued.
  EXPECT_EQ(job(sent)["state"], "submitting");
  kill9();
  held->store(true);
  start();
  json j = settled(sent, "reconcile");
  EXPECT_EQ(j["notice"], NOT_RECEIVED);
  EXPECT_EQ(events(sent), "queued|submitting|reconcile");
  // Still one POST after the restart, although the router would now have answered a second one.
  EXPECT_EQ(router().count("/images"), 1u);

  // A download cut by the kill: polled and downloaded anew, completed once.
  router().on("/videos", Reply::json(200, "{\"id\":\"vid_9\"}"));
  router().on("/videos/vid_9", Reply::json(200, "{\"status\":\"completed\"}"));
  Reply cut;
  // Half the clip arrives and then nothing more, so the kill is sure to land in the middle of the
  // download.
  cut.body = {Step::send(mp4().substr(0, mp4().size() / 2)), Step::stall()};
  Reply whole;
  whole.body = {Step::send(mp4())};
  router().on("/videos/vid_9/content", std::vector<Reply>{cut, whole});
  const std::string clip = uuid(51);
  ok("studio.submit", video(clip));
  // Wait until the video has been accepted before moving its lease; an earlier update could be
  // undone when the worker stores its own due time.
  settled(clip, "generating");
  sql("UPDATE studio_jobs SET lease_until_ms = 0 WHERE id = '" + clip + "'");
  ASSERT_TRUE(wait_until([&] { return router().count("/videos/vid_9/content") == 1; }));
  kill9();
  // The core is dead, so this reads the database directly. The job must still be generating, since
  // that is what makes the new core poll it again.
  EXPECT_EQ(column("SELECT state FROM studio_jobs WHERE id = '" + clip + "'"), "generating");
  start();
  json done = settled(clip, "completed");
  // The full size shows that the half received before the kill did not end up in the result.
  EXPECT_EQ(done["bytes"], std::to_string(mp4().size()));
  EXPECT_EQ(events(clip), "queued|submitting|generating|completed");
  EXPECT_EQ(router().count("/videos/vid_9/content"), 2u);
  // Downloading twice is harmless, but a second POST would be a second generation, so this count
  // must stay at one.
  EXPECT_EQ(router().count("/videos"), 1u);
}

}  // namespace
}  // namespace studio_test

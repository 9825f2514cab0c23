// Studio projects, quotes and media reads through the real binary: projects
// saved under a revision into real SQLite (read and damaged with `sqlite3`),
// quotes from the scripted router's pricing documents, and finished media
// read back in chunks and checked with `base64`, `cmp` and `ffprobe`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/util/base64.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/media_files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/studio_e2e.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace studio_projects_test {
namespace {

using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::Reply;
using tarn_test::Step;
using tarn_test::wait_until;
using namespace std::chrono_literals;

// Both ids are used in the requests and in the router's scripted paths or catalogs, so a request
// and its pricing name the same model.
constexpr const char* IMAGE_MODEL = "google/gemini-3-pro-image";
constexpr const char* VIDEO_MODEL = "google/veo-3.1";
// This text and the two messages below are compared whole with the engine's answers, so a change
// of wording there has to be made here too.
constexpr const char* ESTIMATED = "Estimate from live provider pricing. Final usage may vary.";
constexpr const char* NO_ESTIMATE = "This provider does not offer an exact estimate for these settings.";
constexpr const char* CONFLICT = "project changed in another window; reopen it before saving";
// The most media bytes one read returns, before base64.
constexpr std::size_t MIB = 1'048'576;

// The number becomes the first eight hex digits, so uuid(10) starts with 0000000a and different
// numbers give different ids. The text is 36 characters, and the buffer has one more for the
// terminator.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-aaaa-4bbb-8ccc-0d1e2f3a4b5c", n);
  return text;
}

std::string sh(const std::string& cmd) { return tarn_test::shell_output(cmd); }

// Built once per process and shared by the tests. At 2,500,000 bytes it takes three reads: two
// full chunks of 1,048,576 bytes and a last one of 402,848.
const std::string& mp4() {
  static const std::string bytes = tarn_test::padded_mp4(2'500'000);
  return bytes;
}
const std::string& webm() {
  // The file is read into the string before the temporary directory goes out of scope, so only the
  // bytes outlive the lambda.
  static const std::string bytes = [] {
    tarn_test::TempDir dir("tarn-e2e-studio-webm");
    const auto file = dir / "clip.webm";
    sh("ffmpeg -loglevel error -f lavfi -i color=c=red:s=64x64:d=1 -c:v libvpx " + file.string());
    return tarn_test::read_file(file);
  }();
  return bytes;
}

// A request that the catalog scripted by completed_video() can serve: 16:9 and 4 seconds are both
// listed there.
json video(const std::string& id) {
  return {{"id", id},         {"kind", "video"}, {"model", VIDEO_MODEL}, {"prompt", "green"},
          {"aspect", "16:9"}, {"duration", 4},   {"audio", false}};
}
json image(const std::string& id) {
  return {
      {"id", id}, {"kind", "image"}, {"model", IMAGE_MODEL}, {"prompt", "a red square"}, {"audio", false}};
}

// Scene ids start at 5001, away from the small numbers used for jobs and projects. By default a
// scene has neither job_id nor trim_out; fields can add or replace keys but not remove them.
json scene(int n, json fields = json::object()) {
  json s = {{"id", uuid(5000 + n)},
            {"name", "Scene " + std::to_string(n)},
            {"prompt", ""},
            {"duration", 5},
            {"trim_in", 0}};
  for (auto& [k, v] : fields.items()) s[k] = v;
  return s;
}

// The revision is the one the client last saw, 0 for a project not yet saved. The time is sent as
// text, since a number is refused there.
json project(const std::string& id, std::uint32_t revision, json fields = json::object()) {
  json p = {{"id", id},
            {"name", "Trailer"},
            {"revision", revision},
            {"job_ids", json::array()},
            {"scenes", json::array()},
            {"updated_at_ms", "0"}};
  for (auto& [k, v] : fields.items()) p[k] = v;
  return p;
}

// The whole error object, so a comparison also covers the retry class. Most refusals here are
// NEVER; a version conflict is USER_ACTION, because reopening the project settles it.
json error_of(const char* code, const std::string& message, const char* retry = "NEVER") {
  return {{"code", code}, {"message", message}, {"retry_class", retry}};
}

// Drives the studio commands against a running core and a scripted router. Tests also read and
// change the SQLite file while the core is up, to plant jobs, move times and damage rows that the
// commands themselves offer no way to reach.
class StudioProjectsE2E : public tarn_test::StudioE2eFixture {
 protected:
  StudioProjectsE2E() : StudioE2eFixture("tarn-e2e-studio-projects", 60s) {}
  void SetUp() override { start(); }
  std::filesystem::path db() const { return data() / "tarn.db"; }
  // One statement through the sqlite3 program, beside the running core.
  void sqlite(const std::string& statement) const {
    tarn_test::TempDir dir("tarn-e2e-studio-sql");
    // The statement goes through a file, so its quotes need no escaping for the shell. The timeout
    // makes sqlite3 wait up to ten seconds for a lock the core holds instead of failing at once.
    tarn_test::write_file(dir / "s.sql", ".timeout 10000\n" + statement + ";\n");
    // An ASSERT in a helper returns from the helper only; the test records the failure and carries
    // on.
    ASSERT_EQ(std::system(("sqlite3 " + db().string() + " < " + (dir / "s.sql").string()).c_str()), 0)
        << statement;
  }
  // Generation rows the worker leaves alone: projects only ask whether they exist and their kind.
  void plant_job(const std::string& id, const std::string& kind, const std::string& state = "failed") {
    // The values are pasted into the SQL as they are, so none may hold a single quote.
    sqlite("INSERT INTO studio_jobs (id, request, kind, state, created_at_ms, updated_at_ms) VALUES ('" + id +
           "', '{}', '" + kind + "', '" + state + "', 1, 1)");
  }

  // A video generation the worker completes with `bytes` from the router.
  std::string completed_video(const std::string& id, const std::string& bytes, int n) {
    // A remote id for each n keeps the status and content routes of one generation apart from
    // another's, so a test can complete two.
    const std::string remote = "vid_" + std::to_string(n);
    router().on("/videos/models", Reply::json(200, json({{"data",
                                                          {{{"id", VIDEO_MODEL},
                                                            {"supported_aspect_ratios", {"16:9"}},
                                                            {"supported_durations", {4, 8}},
                                                            {"generate_audio", true}}}}})
                                                       .dump()));
    router().on("/images/models", Reply::json(200, "{\"data\":[]}"));
    router().on("/videos", Reply::json(200, json({{"id", remote}}).dump()));
    router().on("/videos/" + remote, Reply::json(200, "{\"status\":\"completed\"}"));
    // The media is sent as raw bytes in the body, so what the engine stores can be compared with
    // it byte for byte.
    Reply content;
    content.body = {Step::send(bytes)};
    router().on("/videos/" + remote + "/content", content);
    ok("studio.submit", video(id));
    // Wait for this state before touching the lease: a change made sooner could be lost when the
    // job starts generating and its poll time is set.
    EXPECT_TRUE(wait_until([&] { return state_of(id) == "generating"; })) << core_->stderr_text();
    // The first poll is due only after the poll interval; bring it forward.
    sqlite("UPDATE studio_jobs SET lease_until_ms = 0 WHERE id = '" + id + "'");
    EXPECT_TRUE(wait_until([&] { return state_of(id) == "completed"; }, 60s)) << core_->stderr_text();
    // The digest is both the blob's name on disk and its key in the blobs table, so callers can go
    // on to find either.
    return column("SELECT digest FROM studio_jobs WHERE id = '" + id + "'");
  }
  std::string state_of(const std::string& id) const {
    return column("SELECT state FROM studio_jobs WHERE id = '" + id + "'");
  }
  // Blobs are spread over directories named after the first two digits of the digest: one starting
  // with ab lies under blobs/ab.
  std::filesystem::path blob_file(const std::string& digest) const {
    return data() / "blobs" / digest.substr(0, 2) / digest;
  }
  // The offset is passed as text and the whole answer is returned, so a test can send a malformed
  // offset and look at the error.
  json read(const std::string& id, const std::string& offset) {
    return call("studio.asset", {{"id", id}, {"offset", offset}});
  }
};

// ---------------------------------------------------------------- projects

TEST_F(StudioProjectsE2E, RevisionsMoveOnByOneAndAStaleSaveConflicts) {
  const std::string id = uuid(1);
  // The job must exist before the save, which looks up each output the project lists and refuses a
  // scene whose output is not a video.
  plant_job(uuid(10), "video");
  json body = project(id, 0,
                      {{"job_ids", {uuid(10)}},
                       {"scenes", {scene(1, {{"job_id", uuid(10)}, {"trim_in", 2}, {"trim_out", 4.5}})}},
                       {"updated_at_ms", "123"}});
  json first = ok("studio.project.save", body);
  EXPECT_EQ(first["revision"], 1);
  // The time is the engine's, the client's "123" ignored; the answer's keys are sorted.
  EXPECT_NE(first["updated_at_ms"], "123");
  // No WHERE is needed, as this is the only project. The answer must carry the very time that was
  // stored.
  EXPECT_EQ(first["updated_at_ms"], column("SELECT updated_at_ms FROM studio_projects"));
  EXPECT_EQ(column("SELECT revision FROM studio_projects"), "1");
  // A JSON comparison takes 2 and 2.0 as equal, so this line cannot tell them apart. The
  // comparison of the stored text below pins the form: trims are written as 2.0, the duration as
  // 5.
  EXPECT_EQ(first["scenes"][0]["trim_in"], 2.0);
  EXPECT_EQ(first["draft"], nullptr);
  // The stored document: compact, every key in table order, the draft null.
  const std::string at = first["updated_at_ms"];
  // Reads the document as bytes and not as parsed JSON, so key order, spacing and number forms are
  // all fixed. The last newline is the one sqlite3 prints.
  EXPECT_EQ(sh("sqlite3 " + db().string() + " 'SELECT document FROM studio_projects'"),
            "{\"id\":\"" + id + "\",\"name\":\"Trailer\",\"revision\":1,\"job_ids\":[\"" + uuid(10) +
                "\"],\"scenes\":[{\"id\":\"" + uuid(5001) + "\",\"name\":\"Scene 1\",\"job_id\":\"" +
                uuid(10) +
                "\",\"prompt\":\"\",\"duration\":5,\"trim_in\":2.0,\"trim_out\":4.5}],\"draft\":null,"
                "\"updated_at_ms\":\"" +
                at + "\"}\n");

  // A second save on revision 0 (another window) conflicts and changes nothing.
  EXPECT_EQ(err("studio.project.save", body), error_of("VERSION_CONFLICT", CONFLICT, "USER_ACTION"));
  body["revision"] = 1;
  body["name"] = "Trailer 2";
  json second = ok("studio.project.save", body);
  EXPECT_EQ(second["revision"], 2);
  // The revision is held twice, in its own column and inside the document, and both must move
  // together. Saving on revision 1 gives 2 in each.
  EXPECT_EQ(column("SELECT revision || ' ' || json_extract(document, '$.revision') || ' ' || "
                   "json_extract(document, '$.name') FROM studio_projects"),
            "2 2 Trailer 2");
  // A project never saved, sent as if at revision 3.
  EXPECT_EQ(err("studio.project.save", project(uuid(2), 3)),
            error_of("VERSION_CONFLICT", CONFLICT, "USER_ACTION"));
  // The refused save of an unknown project must not have created a row for it.
  EXPECT_EQ(column("SELECT count(*) FROM studio_projects"), "1");

  json listed = ok("studio.projects", json::object());
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_EQ(listed["projects"][0], second);

  // Two windows save revision 2 at once: one wins, the other is told to reopen.
  body["revision"] = 2;
  // Both requests are sent before any answer is read, so the second is not held back until the
  // first has been answered.
  for (const char* name : {"left", "right"}) {
    body["name"] = name;
    core_->send(tarn_test::request(std::string("w-") + name, "studio.project.save", body));
  }
  std::vector<json> answers;
  for (int i = 0; i < 2; ++i) {
    // The answers may come in either order, so they are gathered first and then sorted into winner
    // and loser by their outcome.
    auto frame = core_->read(30s);
    ASSERT_TRUE(frame);
    answers.push_back(*frame);
  }
  ASSERT_NE(answers[0]["ok"], answers[1]["ok"]) << answers[0].dump() << answers[1].dump();
  const json& won = answers[0]["ok"] == true ? answers[0] : answers[1];
  const json& lost = answers[0]["ok"] == true ? answers[1] : answers[0];
  EXPECT_EQ(lost["error"], error_of("VERSION_CONFLICT", CONFLICT, "USER_ACTION"));
  EXPECT_EQ(won["body"]["revision"], 3);
  // Either window may win, but the stored name must be the winner's, and the revision must have
  // moved by one only: from 2 to 3.
  EXPECT_EQ(column("SELECT revision || ' ' || json_extract(document, '$.name') FROM studio_projects"),
            "3 " + won["body"]["name"].get<std::string>());
}

TEST_F(StudioProjectsE2E, OutputsScenesNamesAndDraftsAreCheckedBeforeAnythingIsStored) {
  const std::string clip = uuid(10), picture = uuid(11), other = uuid(12);
  // One job is queued, one completed and one failed. A project can list all three, since a save
  // asks whether an output exists and not whether it is finished.
  plant_job(clip, "video", "queued");
  plant_job(picture, "image", "completed");
  plant_job(other, "video");
  const json outputs = {clip, picture, other};
  // Lists all three planted jobs, so a refusal comes from the scenes and not from a missing
  // output.
  auto with_scenes = [&](json scenes) {
    return project(uuid(1), 0, {{"job_ids", outputs}, {"scenes", scenes}});
  };
  // The blank prompt set next stays in the unknown model's draft as well. That case is refused for
  // its model, so the blank prompt is not what stops it.
  json draft = video(uuid(20));
  draft["prompt"] = " ";
  json unknown_model = draft;
  unknown_model["model"] = "acme/film-1";
  struct Case {
    const char* what;
    json body;
    json error;  // null: saved
  };
  const std::string invalid = "invalid Studio project", scene_settings = "invalid scene settings";
  // Limits are tried at the last accepted value and the first refused one where both matter: a
  // name of 160 bytes is saved, one of 161 is not. A trim_out may equal the duration, 5 and 5, but
  // a trim_in may not. The 101 scenes all share one id and still get the project error, so their
  // count is checked before the scenes themselves.
  const std::vector<Case> cases = {
      {"name of 160 bytes", project(uuid(1), 0, {{"name", std::string(160, 'n')}}), nullptr},
      {"name of 161 bytes", project(uuid(1), 0, {{"name", std::string(161, 'n')}}),
       error_of("INVALID_REQUEST", invalid)},
      {"name of spaces", project(uuid(1), 0, {{"name", " \t "}}), error_of("INVALID_REQUEST", invalid)},
      {"id not a UUID", project("p-1", 0), error_of("INVALID_REQUEST", invalid)},
      {"an output twice", project(uuid(1), 0, {{"job_ids", {clip, clip}}}),
       error_of("INVALID_REQUEST", "invalid project outputs")},
      {"an output not a UUID", project(uuid(1), 0, {{"job_ids", {"x"}}}),
       error_of("INVALID_REQUEST", "invalid project outputs")},
      {"an unknown output", project(uuid(1), 0, {{"job_ids", {clip, uuid(99)}}}),
       error_of("NOT_FOUND", "project output is unavailable")},
      {"trims at 0 and at the duration", with_scenes({scene(1, {{"job_id", clip}, {"trim_out", 5}})}), nullptr},
      {"no job and no trim_out", with_scenes({scene(1)}), nullptr},
      {"trim_out = trim_in", with_scenes({scene(1, {{"trim_in", 2}, {"trim_out", 2}})}),
       error_of("INVALID_REQUEST", scene_settings)},
      {"trim_in at the duration", with_scenes({scene(1, {{"trim_in", 5}})}),
       error_of("INVALID_REQUEST", scene_settings)},
      {"negative trim_in", with_scenes({scene(1, {{"trim_in", -0.5}})}), error_of("INVALID_REQUEST", scene_settings)},
      {"trim_out past the duration", with_scenes({scene(1, {{"trim_out", 5.5}})}),
       error_of("INVALID_REQUEST", scene_settings)},
      {"duration 0", with_scenes({scene(1, {{"duration", 0}})}), error_of("INVALID_REQUEST", scene_settings)},
      {"duration 61", with_scenes({scene(1, {{"duration", 61}, {"trim_in", 1}})}),
       error_of("INVALID_REQUEST", scene_settings)},
      {"empty scene name", with_scenes({scene(1, {{"name", ""}})}), error_of("INVALID_REQUEST", scene_settings)},
      {"scene name of 101 bytes", with_scenes({scene(1, {{"name", std::string(101, 's')}})}),
       error_of("INVALID_REQUEST", scene_settings)},
      {"scene prompt of 8001 bytes", with_scenes({scene(1, {{"prompt", std::string(8001, 'p')}})}),
       error_of("INVALID_REQUEST", scene_settings)},
      {"scene id not a UUID", with_scenes({scene(1, {{"id", "s1"}})}), error_of("INVALID_REQUEST", scene_settings)},
      {"same scene id twice", with_scenes({scene(1), scene(2, {{"id", uuid(5001)}})}),
       error_of("INVALID_REQUEST", scene_settings)},
      {"an image output", with_scenes({scene(1, {{"job_id", picture}})}),
       error_of("INVALID_REQUEST", "scene requires a video output")},
      {"an output not listed", with_scenes({scene(1, {{"job_id", uuid(99)}})}),
       error_of("INVALID_REQUEST", "scene must use an output in this project")},
      // Scenes are checked one after the other: the first scene's output fault comes before the second's shape.
      {"order of scene checks", with_scenes({scene(1, {{"job_id", picture}}), scene(2, {{"trim_in", -1}})}),
       error_of("INVALID_REQUEST", "scene requires a video output")},
      {"a draft's unknown model", project(uuid(1), 0, {{"draft", unknown_model}}),
       error_of("INVALID_REQUEST", "unknown Studio model")},
      {"101 scenes", with_scenes(json(std::vector<json>(101, scene(1)))), error_of("INVALID_REQUEST", invalid)},
      {"201 outputs", project(uuid(1), 0, {{"job_ids", [] {
                                              json ids = json::array();
                                              // None of these 201 ids exists, yet the expected
                                              // error is the one for the project's shape and not
                                              // the one for an unknown output. The count is thus
                                              // checked before the jobs are looked up.
                                              for (int i = 0; i < 201; ++i) ids.push_back(uuid(100 + i));
                                              return ids;
                                            }()}}),
       error_of("INVALID_REQUEST", invalid)},
  };
  for (const auto& c : cases) {
    // A case that saved must have its row removed: the next one is sent at revision 0 and would
    // otherwise meet a version conflict in place of its own result.
    json r = call("studio.project.save", c.body);
    if (c.error.is_null()) {
      EXPECT_EQ(r["ok"], true) << c.what << " " << r.dump();
      // Keep the next case a first save.
      sqlite("DELETE FROM studio_projects");
    } else {
      EXPECT_EQ(r["error"], c.error) << c.what;
    }
  }
  // Covers the refused cases that follow the last saved one, so a check that came after the write
  // would leave a row to be seen here.
  EXPECT_EQ(column("SELECT count(*) FROM studio_projects"), "0");

  // A blank draft prompt is checked as "Draft" and kept as it was sent.
  json saved = ok("studio.project.save", project(uuid(1), 0, {{"draft", draft}}));
  EXPECT_EQ(saved["draft"]["prompt"], " ");
  EXPECT_EQ(column("SELECT json_extract(document, '$.draft.prompt') FROM studio_projects"), " ");
}

TEST_F(StudioProjectsE2E, RecordsAreReadStrictlyAndListedNewestFirst) {
  // Returns the message so that each case can look for the phrase that names its fault. The rest
  // of the wording is left open.
  auto reader_fault = [&](json body) {
    json e = err("studio.project.save", std::move(body));
    EXPECT_EQ(e["code"], "INVALID_REQUEST");
    return e["message"].get<std::string>();
  };
  json number_time = project(uuid(1), 0);
  number_time["updated_at_ms"] = 5;
  EXPECT_NE(reader_fault(number_time).find("invalid type"), std::string::npos);
  EXPECT_NE(
      reader_fault(project(uuid(1), 0, {{"scenes", {scene(1, {{"duration", 5.5}})}}})).find("invalid type"),
      std::string::npos);
  // The message has to name the field as well, so that a client can see which key was not
  // understood.
  const std::string unknown = reader_fault(project(uuid(1), 0, {{"scenes", {scene(1, {{"speed", 2}})}}}));
  EXPECT_NE(unknown.find("unknown field"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("speed"), std::string::npos) << unknown;
  EXPECT_NE(reader_fault(project(uuid(1), 0, {{"revision", -1}})).find("invalid"), std::string::npos);
  json draft = video(uuid(20));
  // Kinds are matched exactly, so a capital letter makes this an unknown one.
  draft["kind"] = "Video";
  EXPECT_NE(reader_fault(project(uuid(1), 0, {{"draft", draft}})).find("unknown variant"), std::string::npos);
  json no_scenes = project(uuid(1), 0);
  // An empty list of scenes is accepted elsewhere in these tests, but leaving the key out is not.
  no_scenes.erase("scenes");
  EXPECT_NE(reader_fault(no_scenes).find("missing field"), std::string::npos);
  EXPECT_EQ(column("SELECT count(*) FROM studio_projects"), "0");

  // 101 projects saved; the list answers the 100 newest, newest first.
  for (int i = 0; i < 101; ++i)
    ok("studio.project.save", project(uuid(100 + i), 0, {{"name", "P" + std::to_string(i)}}));
  // Saves within one millisecond tie on the clock: spread the times by their order.
  sqlite(
      "UPDATE studio_projects SET updated_at_ms = 1000 + CAST(substr(json_extract(document, '$.name'), 2) AS "
      "INTEGER)");
  // Project Pn now has the time 1000 + n. P100 at 1100 comes first, P1 at 1001 is the hundredth,
  // and P0 at 1000 falls off the end.
  json listed = ok("studio.projects", json::object())["projects"];
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front()["name"], "P100");
  EXPECT_EQ(listed.back()["name"], "P1");
  // A document whose keys stand in another order reads the same.
  sqlite(
      "UPDATE studio_projects SET document = '{\"updated_at_ms\":\"7\",\"scenes\":[],\"revision\":1,"
      "\"job_ids\":[],\"name\":\"P100\",\"id\":\"" +
      uuid(200) + "\"}' WHERE id = '" + uuid(200) + "'");
  listed = ok("studio.projects", json::object())["projects"];
  // The answer takes its time from the document, here "7", while its place in the list still
  // follows the column, which was left at 1100. A document without a draft reads as one with a
  // null draft.
  EXPECT_EQ(listed.front(),
            project(uuid(200), 1, {{"name", "P100"}, {"updated_at_ms", "7"}, {"draft", nullptr}}));

  // One unreadable document fails the whole list; nothing is deleted or rewritten.
  const std::string damaged = "{\"id\":\"" + uuid(150) + "\",\"name\":";
  // Cut off in the middle of the JSON. This is P50, well inside the hundred newest, so the list
  // has to read it.
  sqlite("UPDATE studio_projects SET document = '" + damaged + "' WHERE id = '" + uuid(150) + "'");
  EXPECT_EQ(err("studio.projects", json::object()),
            error_of("CORRUPTION", "stored Studio project is unreadable"));
  // All 101 rows are still there, and the damaged text is byte for byte what was planted.
  EXPECT_EQ(column("SELECT count(*) || ' ' || (SELECT document FROM studio_projects WHERE id = '" +
                   uuid(150) + "') FROM studio_projects"),
            "101 " + damaged);
}

TEST_F(StudioProjectsE2E, ASaveAnsweredBeforeAKillIsKeptAndTheLastRevisionCannotBeRaised) {
  const std::string id = uuid(1);
  ok("studio.project.save", project(id, 0));
  json saved = ok("studio.project.save", project(id, 1, {{"name", "after"}}));
  ::kill(core_->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the core had no chance to write anything on its way out. Whatever
  // the next start finds was already stored when the save was answered.
  EXPECT_EQ(core_->wait_exit(), 128 + SIGKILL);
  // The old process object is dropped before start() makes a new one on the same data directory.
  core_.reset();
  start();
  json listed = ok("studio.projects", json::object())["projects"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], saved);
  EXPECT_EQ(listed[0]["revision"], 2);

  // The largest unsigned 32-bit value; one more would wrap to 0. Only the column is changed here,
  // while the document still says 2.
  sqlite("UPDATE studio_projects SET revision = 4294967295");
  // The client sends the same number the column holds, so this is not a conflict. The save fails
  // because there is no next revision to give.
  EXPECT_EQ(err("studio.project.save", project(id, 4294967295u)),
            error_of("INVALID_REQUEST", "project revision exceeded"));
  EXPECT_EQ(column("SELECT json_extract(document, '$.name') FROM studio_projects"), "after");
}

// ---------------------------------------------------------------- quotes

json image_request(const std::string& id, std::optional<std::string> resolution = std::nullopt) {
  // Without a resolution the key is left out altogether and not sent as null, which is the case
  // where priced variants are not counted.
  json r = image(id);
  if (resolution) r["resolution"] = *resolution;
  return r;
}
// Replaces the duration and the audio setting of the base request, the two values that the
// per-second quotes depend on beside the resolution.
json video_request(const std::string& id, const std::string& resolution, int seconds, bool audio = false) {
  json r = video(id);
  r["resolution"] = resolution;
  r["duration"] = seconds;
  r["audio"] = audio;
  return r;
}
// The cost is json because a price may come as a number or as text, and both forms are tried. Unit
// and variant are left out unless given.
json entry(const char* billable, json cost, const char* unit = nullptr, const char* variant = nullptr) {
  json e = {{"billable", billable}, {"cost_usd", std::move(cost)}};
  if (unit) e["unit"] = unit;
  if (variant) e["variant"] = variant;
  return e;
}
Reply endpoints(json pricing) {
  // The extra braces matter: nlohmann::json reads a list of pairs that each start with a string as
  // an object and other lists as arrays. The inner level is what makes "endpoints" an array
  // holding one object.
  return Reply::json(200, json({{"data",
                                 {{"endpoints",
                                   {{{"provider_tag", "google-vertex"},
                                     {"supported_parameters", {{"resolution", {{"values", {"1K", "2K"}}}}}},
                                     {"pricing", std::move(pricing)}}}}}}})
                              .dump());
}
// Another model stands first with a price of 9 per second, so a quote that took the first entry
// instead of matching the id would be far off.
Reply videos(json skus) {
  return Reply::json(200, json({{"data",
                                 {{{"id", "other/model"}, {"pricing_skus", {{"per-video-second", 9}}}},
                                  {{"id", VIDEO_MODEL}, {"pricing_skus", std::move(skus)}}}}})
                              .dump());
}

TEST_F(StudioProjectsE2E, QuotesPriceOnlyWhatTheLivePricingSettles) {
  const std::string endpoints_path = std::string("/images/models/") + IMAGE_MODEL + "/endpoints";
  const json out = entry("output_image", "0.04", "image");
  const json in = entry("input_image", 0.01);
  struct Case {
    const char* what;
    json request;
    Reply pricing;
    json estimate;  // null: none
  };
  // Well-formed JSON of just over 5 MiB, used as the answer for an image and for a video. Both
  // quotes must still succeed, only without an estimate.
  std::string huge = "{\"data\":[\"" + std::string(5 * MIB, 'x') + "\"]}";
  // Output prices add up: 0.02 + 0.02 = 0.04. A resolution of 2K counts the 0.04 of the 2k variant
  // and skips the 0.5 of 1k, so case does not matter. For video, 8 seconds at 0.1 give 0.8, and
  // the 1080p price of 0.25 takes precedence and gives 2.0. These sums come out exact in doubles,
  // so plain equality works. Any charge that cannot be settled makes the estimate null, not a
  // partial sum.
  const std::vector<Case> cases = {
      {"a string price, an input ignored", image_request(uuid(1)), endpoints({out, in}), 0.04},
      {"an input reference ignored", image_request(uuid(1)), endpoints({out, entry("input_reference", 7)}),
       0.04},
      {"a non-zero unknown charge", image_request(uuid(1)), endpoints({out, in, entry("per_token", 0.001)}),
       nullptr},
      {"a zero unknown charge", image_request(uuid(1)), endpoints({out, in, entry("per_token", 0)}), 0.04},
      {"an output priced per megapixel", image_request(uuid(1)),
       endpoints({entry("output_image", 0.02, "megapixel")}), nullptr},
      {"two outputs", image_request(uuid(1)),
       endpoints({entry("output_image", 0.02, "image"), entry("output_image", 0.02, "image")}), 0.04},
      {"2K counts the 2k variant only", image_request(uuid(1), "2K"),
       endpoints({entry("output_image", 0.5, "image", "1k"), entry("output_image", 0.04, "image", "2k")}),
       0.04},
      {"no resolution counts no variant", image_request(uuid(1)),
       endpoints({entry("output_image", 0.5, "image", "1k"), entry("output_image", 0.03, "image")}), 0.03},
      {"no output price at all", image_request(uuid(1)), endpoints({in}), nullptr},
      {"an empty pricing list", image_request(uuid(1)), endpoints(json::array()), nullptr},
      {"a negative price", image_request(uuid(1)), endpoints({entry("output_image", -0.04, "image")}),
       nullptr},
      {"a negative price as text", image_request(uuid(1)),
       endpoints({entry("output_image", "-0.04", "image")}), nullptr},
      {"a price that is not a number", image_request(uuid(1)),
       endpoints({entry("output_image", "cheap", "image")}), nullptr},
      {"an infinite price", image_request(uuid(1)), endpoints({entry("output_image", "1e999", "image")}),
       nullptr},
      {"a bad price on an input still counts", image_request(uuid(1)),
       endpoints({out, entry("input_image", "free")}), nullptr},
      {"pricing answered 404", image_request(uuid(1)), Reply::text(404, "no such model"), nullptr},
      {"a 5 MiB pricing body", image_request(uuid(1)), Reply::json(200, huge), nullptr},
      {"the general per-second price", video_request(uuid(2), "1080p", 8),
       videos({{"per-video-second", 0.1}}), 0.8},
      {"the resolution's per-second price", video_request(uuid(2), "1080p", 8),
       videos({{"per-video-second", 0.1}, {"per-video-second-1080p", 0.25}}), 2.0},
      {"an unusable resolution price falls back", video_request(uuid(2), "1080p", 8),
       videos({{"per-video-second", "0.1"}, {"per-video-second-1080p", "-1"}}), 0.8},
      {"audio", video_request(uuid(2), "1080p", 8, true), videos({{"per-video-second", 0.1}}), nullptr},
      {"no per-second price", video_request(uuid(2), "1080p", 8), videos({{"per-image", 0.1}}), nullptr},
      {"a 5 MiB videos body", video_request(uuid(2), "1080p", 8), Reply::json(200, huge), nullptr},
  };
  std::size_t image_fetches = 0, video_fetches = 0;
  for (const auto& c : cases) {
    const bool is_image = c.request["kind"] == "image";
    // Scripts the path anew for each case, so the pricing a quote sees is that of its own case and
    // not of the one before.
    router().on(is_image ? endpoints_path : "/videos/models", c.pricing);
    json quote = ok("studio.quote", c.request);
    // Having no estimate is still a successful answer: a null price with a note that says so.
    EXPECT_EQ(quote,
              (json{{"estimated_usd", c.estimate}, {"note", c.estimate.is_null() ? NO_ESTIMATE : ESTIMATED}}))
        << c.what;
    // Fetched at each question, never from a cache.
    ++(is_image ? image_fetches : video_fetches);
    // Both counters are compared each time, so an image quote that also fetched the video catalog
    // would be caught, and the other way round.
    EXPECT_EQ(router().count(endpoints_path), image_fetches) << c.what;
    EXPECT_EQ(router().count("/videos/models"), video_fetches) << c.what;
  }
  for (const auto& r : router().requests())
    if (r.target == endpoints_path) {
      // Each image pricing request must carry the stored key.
      EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-or-studio");
    }

  // An invalid request is refused before any fetch; without a key, model access's error.
  json blank = image_request(uuid(1));
  blank["prompt"] = "";
  EXPECT_EQ(err("studio.quote", blank),
            error_of("INVALID_REQUEST", "describe the scene you want to create first"));
  // Deleted only now, since the quotes above need the key. The request that follows is a valid
  // one, so the missing key is its only fault.
  ok("credentials.delete", {{"provider_id", "openrouter"}});
  EXPECT_EQ(err("studio.quote", image_request(uuid(1))),
            error_of("NOT_FOUND", "no key stored for openrouter"));
  // Neither refusal may have reached the router, so the count still stands where the cases left
  // it.
  EXPECT_EQ(router().count(endpoints_path), image_fetches);
}

// ---------------------------------------------------------------- media reads

TEST_F(StudioProjectsE2E, MediaIsReadInChunksThatDecodeToTheRoutersFile) {
  ASSERT_EQ(mp4().size(), 2'500'000u);
  const std::string id = uuid(1);
  const std::string digest = completed_video(id, mp4(), 1);
  ASSERT_EQ(digest.size(), 64u) << core_->stderr_text();
  tarn_test::TempDir out("tarn-e2e-studio-chunks");
  // Starting from "true" lets each chunk add its own "&&" step, and one failed decode fails the
  // whole command. The output is appended to, so the chunks have to be added in offset order.
  std::string decode = "true";
  int part = 0;
  // The offsets are 0, 1,048,576 and 2,097,152. The last chunk holds what is left: 2,500,000 -
  // 2,097,152 = 402,848 bytes.
  for (auto [offset, size] : {std::pair{0ul, MIB}, std::pair{MIB, MIB}, std::pair{2 * MIB, 402'848ul}}) {
    json r = read(id, std::to_string(offset));
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    const json& chunk = r["body"];
    EXPECT_EQ(chunk["offset"], std::to_string(offset));
    // Offset and total come back as decimal text, like the offset that was sent.
    EXPECT_EQ(chunk["total"], "2500000");
    EXPECT_EQ(chunk["media_type"], "video/mp4");
    const std::string text = chunk["data_base64"];
    // Text that does not decode counts as 0 bytes here, so it fails the size check without ending
    // the test.
    EXPECT_EQ(tarn_engine::util::decode_base64(text).value_or("").size(), size) << offset;
    const auto file = out / ("chunk" + std::to_string(part++));
    tarn_test::write_file(file, text);
    decode += " && base64 -d " + file.string() + " >> " + (out / "read.mp4").string();
  }
  // What the three chunks decode to is the router's file, as `cmp` and `ffprobe` see it.
  tarn_test::write_file(out / "sent.mp4", mp4());
  ASSERT_EQ(std::system(decode.c_str()), 0);
  EXPECT_EQ(
      std::system(("cmp -s " + (out / "sent.mp4").string() + " " + (out / "read.mp4").string()).c_str()), 0);
  // Beyond equal bytes, this shows that the joined file still opens as media with a single video
  // stream.
  EXPECT_EQ(sh("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + (out / "read.mp4").string()),
            "video\n");

  // The offset's edges and its text.
  json end = read(id, "2500000");
  // An offset equal to the size is valid and gives an empty chunk, so a client may read on until
  // nothing comes. One byte further is an error.
  EXPECT_EQ(end["body"]["data_base64"], "") << end.dump();
  EXPECT_EQ(read(id, "2500001")["error"], error_of("INVALID_REQUEST", "offset is past the end of the media"));
  json plus = read(id, "+12");
  // A leading plus is accepted, and the answer gives the offset in plain form. The chunk then
  // starts at byte 12 and is still a full one, so offsets need not fall on chunk borders.
  EXPECT_EQ(plus["body"]["offset"], "12");
  EXPECT_EQ(tarn_engine::util::decode_base64(plus["body"]["data_base64"].get<std::string>()).value_or(""),
            mp4().substr(12, MIB));
  // The last of these is 2^64, one more than an unsigned 64-bit number can hold; it must be
  // refused and not wrap to 0.
  for (const char* bad : {"-1", "12 ", "", " 12", "1.0", "0x10", "18446744073709551616"})
    EXPECT_EQ(read(id, bad)["error"], error_of("INVALID_REQUEST", "offset must be a decimal integer")) << bad;
  // The offset has to be text: the number 0 is refused while the request is read.
  EXPECT_EQ(call("studio.asset", {{"id", id}, {"offset", 0}})["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(read("nope", "0")["error"], error_of("INVALID_REQUEST", "id must be a UUID"));
  EXPECT_EQ(read(uuid(99), "0")["error"], error_of("NOT_FOUND", "unknown generation"));

  // A WebM reads with its own type; generations without readable media answer alike.
  const std::string clip = uuid(2);
  completed_video(clip, webm(), 2);
  json first = read(clip, "0");
  EXPECT_EQ(first["body"]["media_type"], "video/webm") << first.dump().substr(0, 300);
  EXPECT_EQ(first["body"]["total"], std::to_string(webm().size()));
  // These two rows have no media at all. The third id is the completed clip, whose type is changed
  // to one that is not served, and it must get the same answer.
  plant_job(uuid(3), "video", "queued");
  plant_job(uuid(4), "video", "failed");
  sqlite("UPDATE studio_jobs SET media_type = 'video/quicktime' WHERE id = '" + clip + "'");
  for (const std::string& none : {uuid(3), uuid(4), clip})
    EXPECT_EQ(read(none, "0")["error"], error_of("NOT_FOUND", "this generation has no media yet")) << none;
}

TEST_F(StudioProjectsE2E, ABlobIsCheckedOncePerRunAndAFailedCheckIsMadeAgain) {
  const std::string id = uuid(1), other = uuid(2);
  const std::string digest = completed_video(id, mp4(), 1);
  // Another length gives other content and so another digest. Damage to the first blob then leaves
  // this one whole for the size checks.
  const std::string second = completed_video(other, tarn_test::padded_mp4(300'000), 2);
  // This read makes the check that the rest of the test depends on; without it the damage below
  // would be found in the first run.
  ASSERT_EQ(read(id, "0")["ok"], true);
  // Checked once this run: a tail cut off now goes unnoticed by a read before it.
  const auto file = blob_file(digest);
  ::chmod(file.c_str(), 0644);
  // Truncating needs write permission, which the chmod just above grants. The 2,000,000 bytes left
  // still cover the first chunk, so the next read has all it needs.
  ASSERT_EQ(::truncate(file.c_str(), 2'000'000), 0);
  EXPECT_EQ(read(id, "0")["ok"], true);
  // Which blobs have been checked is remembered only while the core runs, so a restart is what
  // brings the damage to light.
  stop();
  start();
  // The next run checks it again, at every read while it fails.
  const json mismatch = error_of("CORRUPTION", "blob " + digest + " does not match its digest");
  EXPECT_EQ(read(id, "0")["error"], mismatch);
  // Asked at another offset, the failure is the same: it concerns the whole blob and not the part
  // being read.
  EXPECT_EQ(read(id, "1048576")["error"], mismatch);
  // A recorded size that differs from the blob's.
  sqlite("UPDATE studio_jobs SET bytes = bytes + 1 WHERE id = '" + other + "'");
  const json size = error_of("CORRUPTION", "stored media does not match its recorded size");
  // The blob itself is intact; only the size in the job's row is one too high. Asking twice shows
  // that the first failure does not let the second read through.
  EXPECT_EQ(read(other, "0")["error"], size);
  EXPECT_EQ(read(other, "0")["error"], size);
  sqlite("UPDATE studio_jobs SET bytes = bytes - 1 WHERE id = '" + other + "'");
  // With the size put right, the same run serves the media again, so a failed check is not held
  // against the blob.
  EXPECT_EQ(read(other, "0")["body"]["total"], "300000");
  // The failed reads did not remove the blob's row.
  EXPECT_EQ(column("SELECT count(*) FROM blobs WHERE digest = '" + second + "'"), "1");
}

}  // namespace
}  // namespace studio_projects_test

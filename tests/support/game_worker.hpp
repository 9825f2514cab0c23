// The desktop application's game worker as a test drives it over the core's
// frames: claim a job, keep its lease, upload build files under the lease,
// then complete it or vanish (stop calling, as a worker that crashed does).
// Game params are GameRequest objects; answers are {"value": ...}.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_test {

// A GameRequest with `fields` set and the payload given.
inline nlohmann::json game_params(nlohmann::json fields, nlohmann::json payload = nullptr) {
  if (fields.is_null()) fields = nlohmann::json::object();
  fields["payload"] = std::move(payload);
  return fields;
}

class GameWorker {
 public:
  // The whole response envelope of one call.
  using Call = std::function<nlohmann::json(std::string_view method, nlohmann::json params)>;
  explicit GameWorker(Call call) : call_(std::move(call)) {}

  // The claimed job (null when none could be handed out); the lease is held from here.
  nlohmann::json claim() {
    auto r = call_("game.claim", game_params({}));
    EXPECT_EQ(r["ok"], true) << r.dump();
    job_ = r["body"]["value"];
    manifest_ = nlohmann::json::array();
    return job_;
  }
  const nlohmann::json& job() const { return job_; }
  std::string job_id() const { return job_.value("id", ""); }
  std::string lease() const { return job_.value("lease_token", ""); }
  std::string project_id() const { return job_.value("project_id", ""); }

  // Whether the engine wants the work to go on.
  bool heartbeat() {
    auto r = call_("game.heartbeat", game_params({{"job_id", job_id()}, {"lease_token", lease()}}));
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["body"]["value"]["continue"] == true;
  }

  // One build file under the held lease; the whole response. A stored file
  // joins the manifest that complete_build sends.
  nlohmann::json upload(const std::string& path, std::string_view bytes,
                        const std::string& media = "application/octet-stream") {
    const std::string staged = "builds/" + job_id() + "/" + lease() + "/" + path;
    auto r = call_("game.asset.put", game_params({{"project_id", project_id()}},
                                                 {{"path", staged},
                                                  {"media_type", media},
                                                  {"data_base64", tarn_engine::util::encode_base64(bytes)}}));
    if (r["ok"] == true) manifest_.push_back({{"path", path}, {"digest", r["body"]["value"]["digest"]}});
    return r;
  }
  const nlohmann::json& manifest() const { return manifest_; }

  // The report on the held job; the whole response.
  nlohmann::json complete(nlohmann::json payload) {
    return call_("game.complete",
                 game_params({{"job_id", job_id()}, {"lease_token", lease()}}, std::move(payload)));
  }
  // A successful report carrying the files uploaded so far as the build.
  nlohmann::json complete_build(nlohmann::json payload = nlohmann::json::object()) {
    payload["ok"] = true;
    payload["manifest"] = manifest_;
    return complete(std::move(payload));
  }

  // The worker is gone: it never calls again about this job.
  void vanish() { job_ = nullptr; }

 private:
  Call call_;
  nlohmann::json job_;
  nlohmann::json manifest_ = nlohmann::json::array();
};

// A document the pinned engine accepts; `extra` members are merged in.
inline nlohmann::json gdevelop_document(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json doc = {{"gdVersion", {{"major", 5}, {"minor", 6}, {"build", 283}}},
                        {"layouts", {{{"name", "Scene"}}}},
                        {"properties", {{"name", "Test game"}}}};
  doc.update(extra);
  return doc;
}

inline constexpr const char* PINNED = "2ff7e45b40f52fbb2f90968e2cf1a91b248e8fcc";

// A new arena game of `workspace_id` whose create job a worker completed with
// `snapshot`: its project id (empty when refused), at revision 1.
inline std::string saved_game(const GameWorker::Call& call, const std::string& workspace_id,
                              const std::string& name, const std::string& command_id,
                              const nlohmann::json& snapshot = gdevelop_document()) {
  auto made = call("game.create",
                   game_params({{"workspace_id", workspace_id}, {"name", name}, {"command_id", command_id}},
                               {{"template", "arena"}}));
  EXPECT_EQ(made["ok"], true) << made.dump();
  if (made["ok"] != true) return "";
  const std::string id = made["body"]["value"]["project_id"];
  GameWorker w(call);
  EXPECT_EQ(w.claim()["project_id"], id);
  auto done = w.complete({{"ok", true}, {"snapshot", snapshot}, {"engine_revision", PINNED}});
  EXPECT_EQ(done["body"]["value"]["state"], "SUCCEEDED") << done.dump().substr(0, 400);
  return done["body"]["value"]["state"] == "SUCCEEDED" ? id : "";
}

}  // namespace tarn_test

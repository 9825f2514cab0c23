// The desktop application's playtest worker as the tests run it: a real
// headless Chromium (Debian's chromium-headless-shell) in a network namespace
// of its own with only loopback up, a fresh profile each time, driven over
// its DevTools pipe. The build is served from a loopback HTTP server inside
// that namespace, so a page can reach nothing but its own files.
//
// ChromiumPlayer plays one checked script on a build and reports what a
// receipt holds; PlaytestWorker claims a "playtest" job over the core's game
// methods, fetches the leased build, plays it, uploads the PNG screenshots
// under the lease and completes the job with the receipt.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/game_worker.hpp"

namespace tarn_test {

struct BuildFile {
  std::string media_type;
  std::string bytes;
};
using BuildFiles = std::map<std::string, BuildFile>;

struct Played {
  // The receipt's "actions", "errors", "truncated" and "elapsed_ms".
  nlohmann::json actions = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  bool truncated = false;
  std::uint64_t elapsed_ms = 0;
  // (action index, label, PNG bytes) per screenshot action, in order.
  struct Shot {
    std::size_t index = 0;
    std::string label;
    std::string png;
  };
  std::vector<Shot> shots;
};

// Plays `playtest` (a PlayRequest's JSON) on the files. Fails the current
// test (and returns what it has) when the browser cannot be driven.
Played play_in_chromium(const BuildFiles& files, const nlohmann::json& playtest);

class PlaytestWorker {
 public:
  explicit PlaytestWorker(GameWorker::Call call) : worker_(call), call_(std::move(call)) {}

  // Claims the next job, which must be a playtest, and plays it; the
  // screenshots are uploaded but the job is not completed yet.
  nlohmann::json claim_and_play();
  // The same, reporting what an earlier play did instead of playing again
  // (its screenshots staged under this job's lease).
  nlohmann::json claim_and_replay(Played earlier);
  // The completion payload for what claim_and_play did.
  const nlohmann::json& payload() const { return payload_; }
  // Sends the payload (or another one); the whole response.
  nlohmann::json complete() { return worker_.complete(payload_); }
  nlohmann::json complete(nlohmann::json payload) { return worker_.complete(std::move(payload)); }
  GameWorker& game_worker() { return worker_; }
  const Played& played() const { return played_; }

  // The files of a build as the core hands them out.
  BuildFiles fetch_build(const std::string& project_id, const std::string& build_id);

 private:
  nlohmann::json value(std::string_view method, nlohmann::json fields, nlohmann::json payload);
  bool claim_playtest();
  void stage();

  GameWorker worker_;
  GameWorker::Call call_;
  Played played_;
  nlohmann::json payload_;
  nlohmann::json job_;
  nlohmann::json playtest_;
  std::string build_id_;
  BuildFiles files_;
};

// The build digest a worker reports: SHA-256 over "path NUL sha256 LF" of
// every file, ordered by path.
std::string build_digest(const BuildFiles& files);

}  // namespace tarn_test

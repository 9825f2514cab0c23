// Language servers through the real tarn-core on the suite's Docker daemon:
// status and install, views (names, labels, limits, syncing, restarts), the
// scripted server in the Rust slot, the real typescript-language-server for
// definitions and references, the edge cache and graph, the clean-up of
// leftovers, and a daemon that goes away or hangs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tests/e2e/docker/core_client.hpp"
#include "tests/support/docker/socket_relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace semantics_test {
namespace {

using namespace tarn_e2e;

constexpr const char* NO_RUNTIME =
    "no container runtime; semantic analysis is off (the syntax index still works)";

class SemanticsE2e : public DockerE2e {
 protected:
  fs::path ws() const { return tmp_ / "ws"; }
  void file(const std::string& path, const std::string& text) { tarn_test::write_file(ws() / path, text); }
  std::string open_ws(Core& core) {
    workspace_id_ = core.ok("workspace.open", {{"root_path", ws().string()}})["workspace_id"];
    // Graph requests flush the index, so the searches that follow see it whole.
    (void)core.call("graph.neighborhood", {{"workspace_id", workspace_id_}, {"symbol_id", "sym_none"}});
    return workspace_id_;
  }
  json status(Core& core, const std::string& server) {
    json s = core.ok("semantics.status", {{"workspace_id", workspace_id_}});
    for (const auto& r : s["servers"])
      if (r["server"] == server) return r;
    ADD_FAILURE() << "no " << server << " in " << s.dump();
    return nullptr;
  }
  json definition(Core& core, const std::string& path, int row, int col) {
    return core.ok("semantics.definition",
                   {{"workspace_id", workspace_id_}, {"path", path}, {"row", row}, {"col_utf16", col}});
  }
  std::string symbol(Core& core, const std::string& name, const std::string& path = "") {
    json found = core.ok("index.search", {{"workspace_id", workspace_id_}, {"query", name}});
    for (const auto& s : found["symbols"])
      if (s["name"] == name && (path.empty() || s["path"] == path)) return s["symbol_id"];
    ADD_FAILURE() << "no symbol " << name << " in " << found.dump();
    return "";
  }
  // This engine's objects of one kind on the daemon.
  std::vector<tarn_engine::sandbox::docker::OwnedContainer> containers(const std::string& kind) {
    tarn_engine::sandbox::docker::DockerSandbox c(direct_->api(), owner_id(), socket_);
    auto owned = run(c.owned_resources());
    std::vector<tarn_engine::sandbox::docker::OwnedContainer> out;
    if (owned)
      for (const auto& x : owned->containers)
        if (x.labels.contains("tarn.kind") && x.labels.at("tarn.kind") == kind) out.push_back(x);
    return out;
  }
  std::vector<std::string> volumes(const std::string& kind) {
    tarn_engine::sandbox::docker::DockerSandbox c(direct_->api(), owner_id(), socket_);
    auto owned = run(c.owned_resources());
    std::vector<std::string> out;
    if (owned)
      for (const auto& v : owned->volumes)
        if (v.labels.contains("tarn.kind") && v.labels.at("tarn.kind") == kind) out.push_back(v.name);
    return out;
  }
  json inspect(const std::string& container) {
    auto r = run(direct_->api().call("GET", "/containers/" + container + "/json"));
    EXPECT_TRUE(r) << (r ? "" : tarn_engine::sandbox::docker::describe(r.error()));
    return r ? json::parse(r->body) : json();
  }
  void rust_project(const std::string& mode = "", const fs::path& root = {}) {
    const fs::path at = root.empty() ? ws() : root;
    tarn_test::write_file(at / "Cargo.toml", "[package]\nname = \"demo\"\n");
    tarn_test::write_file(at / "mode.rs", "// mode: " + mode + "\n");
    tarn_test::write_file(at / "src/main.rs",
                          "fn helper() -> u32 {\n    1\n}\n\nfn main() {\n    let x = helper();\n}\n");
  }
  // The same definition asked in every workspace at once (their views start
  // side by side); the answers in the same order.
  std::vector<json> definitions_at_once(Core& core, const std::vector<std::string>& workspaces) {
    std::map<std::string, std::size_t> ids;
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
      const std::string id = core.next_id();
      ids[id] = i;
      core.client().send(tarn_test::request(
          id, "semantics.definition",
          {{"workspace_id", workspaces[i]}, {"path", "src/main.rs"}, {"row", 5}, {"col_utf16", 14}}));
    }
    std::vector<json> out(workspaces.size());
    std::size_t got = 0;
    for (const auto until = Clock::now() + 120s; got < ids.size() && Clock::now() < until;) {
      auto frame = core.client().read(200ms);
      if (!frame) continue;
      auto it = ids.find(frame->value("request_id", ""));
      if (it == ids.end()) continue;
      out[it->second] = *frame;
      ++got;
    }
    EXPECT_EQ(got, ids.size()) << "unanswered definitions";
    return out;
  }
};

// Without a daemon both servers are "failed" with the runtime reason, and a
// definition falls back to the index with that reason.
TEST_F(SemanticsE2e, WithoutDockerBothFailAndDefinitionsComeFromTheIndex) {
  rust_project();
  Core core(data(), (tmp_ / "no-such.sock").string());
  open_ws(core);
  json s = core.ok("semantics.status", {{"workspace_id", workspace_id_}});
  ASSERT_EQ(s["servers"].size(), 2u);
  EXPECT_EQ(s["servers"][0]["server"], "rust-analyzer");
  EXPECT_EQ(s["servers"][0]["languages"], json::array({"rust"}));
  EXPECT_EQ(s["servers"][1]["languages"], json::array({"typescript", "tsx", "javascript"}));
  for (const auto& r : s["servers"]) {
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["installed"], false);
    EXPECT_EQ(r["reason"], NO_RUNTIME);
    EXPECT_EQ(r["capabilities"], json::array());
    EXPECT_EQ(r["server_info"], nullptr);
    EXPECT_EQ(r["restarts"], 0);
  }
  json d = definition(core, "src/main.rs", 5, 14);
  EXPECT_EQ(d["source"], "fallback: syntax index (same name)");
  EXPECT_EQ(d["class"], "HEURISTIC");
  EXPECT_EQ(d["view_digest"], nullptr);
  ASSERT_EQ(d["locations"].size(), 1u);
  EXPECT_EQ(d["locations"][0]["path"], "src/main.rs");
  EXPECT_EQ(d["locations"][0]["class"], "HEURISTIC");
  EXPECT_TRUE(d["note"].get<std::string>().starts_with("no semantic answer: ")) << d.dump();

  json err = core.err("semantics.status", {{"workspace_id", "ws_nope"}});
  EXPECT_EQ(err["code"], "NOT_FOUND");
}

TEST_F(SemanticsE2e, InstallRefusesUnknownNamesAndRustFailsForReal) {
  rust_project();
  Core core(data(), socket_);
  open_ws(core);
  for (const char* name : {"Rust-Analyzer", " rust-analyzer", "pyright"}) {
    json e = core.err("semantics.install", {{"server", name}});
    EXPECT_EQ(e["code"], "INVALID_REQUEST") << name;
    EXPECT_EQ(e["message"], "unknown language server") << name;
  }
  json extra = core.err("semantics.install", {{"server", "rust-analyzer"}, {"force", true}});
  EXPECT_EQ(extra["code"], "INVALID_REQUEST");
  json extra_status = core.err("semantics.status", {{"workspace_id", workspace_id_}, {"x", 1}});
  EXPECT_EQ(extra_status["code"], "INVALID_REQUEST");
  // No rust:1.98 here and no pulls: the build fails.
  json rust = core.err("semantics.install", {{"server", "rust-analyzer"}});
  EXPECT_EQ(rust["code"], "SANDBOX_UNAVAILABLE") << rust.dump();
  EXPECT_EQ(rust["retry_class"], "USER_ACTION") << rust.dump();
}

// The scripted server in the Rust slot: a resolved definition, the status
// of a running view, its container's name, labels and limits, and a
// references answer cached for the graph.
TEST_F(SemanticsE2e, ScriptedRustServerAnswersThroughItsView) {
  rust_project();
  Core core(data(), socket_);
  open_ws(core);
  json before = status(core, "rust-analyzer");
  EXPECT_EQ(before["state"], "stopped");
  EXPECT_EQ(before["installed"], true);

  json d = definition(core, "src/main.rs", 5, 14);
  EXPECT_EQ(d["source"], "scripted-lsp 1") << d.dump();
  EXPECT_EQ(d["class"], "RESOLVED");
  EXPECT_EQ(d["note"], nullptr);
  EXPECT_EQ(d["view_digest"].get<std::string>().size(), 64u);
  ASSERT_EQ(d["locations"].size(), 1u);
  const json& loc = d["locations"][0];
  EXPECT_EQ(loc["path"], "src/main.rs");
  EXPECT_EQ(loc["range"],
            (json{{"start", {{"row", 0}, {"col_utf16", 3}}}, {"end", {{"row", 0}, {"col_utf16", 9}}}}));
  EXPECT_EQ(loc["symbol_id"], symbol(core, "helper"));
  EXPECT_EQ(loc["qualified_name"], "helper");

  json st = status(core, "rust-analyzer");
  EXPECT_EQ(st["state"], "ready");
  EXPECT_EQ(st["capabilities"], json::array({"definition", "references", "call_hierarchy"}));
  EXPECT_EQ(st["server_info"], "scripted-lsp 1");
  EXPECT_EQ(st["reason"], nullptr);

  auto lsp = containers("lsp");
  ASSERT_EQ(lsp.size(), 1u);
  EXPECT_TRUE(std::regex_match(lsp[0].name, std::regex("tarn-lsp_[0-9a-f]{16}"))) << lsp[0].name;
  const json info = inspect(lsp[0].id);
  EXPECT_EQ(info["HostConfig"]["Memory"], 4294967296LL);
  EXPECT_EQ(info["HostConfig"]["MemorySwap"], 4294967296LL);
  EXPECT_EQ(info["HostConfig"]["NanoCpus"], 2000000000LL);
  EXPECT_EQ(info["HostConfig"]["PidsLimit"], 256);
  EXPECT_EQ(info["Config"]["Cmd"], json::array({"rust-analyzer"}));
  const json env = info["Config"]["Env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "CARGO_HOME=/tmp/cargo"), env.end()) << env.dump();
  auto views = volumes("lsp-view");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0], lsp[0].name + "-view");

  // References: the call in main, cached for the graph at this generation.
  const std::string helper = symbol(core, "helper");
  json refs = core.ok("semantics.references", {{"workspace_id", workspace_id_}, {"symbol_id", helper}});
  EXPECT_EQ(refs["class"], "RESOLVED") << refs.dump();
  ASSERT_EQ(refs["edges"].size(), 1u);
  EXPECT_EQ(refs["edges"][0]["from"], symbol(core, "main"));
  EXPECT_EQ(refs["edges"][0]["to"], helper);
  EXPECT_EQ(refs["edges"][0]["kind"], "references");
  EXPECT_EQ(query(data(), "SELECT count(*) FROM semantic_edges WHERE kind = 'references'"), "1");
  json g = core.ok("graph.neighborhood", {{"workspace_id", workspace_id_}, {"symbol_id", helper}});
  bool cached = false;
  for (const auto& e : g["edges"]) cached = cached || (e["kind"] == "references" && e["class"] == "RESOLVED");
  EXPECT_TRUE(cached) << g.dump();

  json bad = core.err("semantics.references", {{"workspace_id", workspace_id_}, {"symbol_id", "sym_nope"}});
  EXPECT_EQ(bad["message"], "unknown symbol (the index may have changed)");
  json dots = core.err("semantics.definition",
                       {{"workspace_id", workspace_id_}, {"path", "../x.rs"}, {"row", 0}, {"col_utf16", 0}});
  EXPECT_EQ(dots["code"], "PATH_REJECTED");
}

// Failed starts: the slot records the text, status reports it, and nothing
// of the start is left on the daemon.
TEST_F(SemanticsE2e, FailedStartsLeaveTheirTextAndNothingElse) {
  struct Case {
    std::string mode;
    std::string reason;
  } cases[] = {{"utf8", "rust-analyzer: the server negotiated utf-8 positions; only utf-16 is supported"},
               {"silent", "rust-analyzer: the language server did not answer initialize"}};
  for (const auto& c : cases) {
    rust_project(c.mode);
    Core core(data(), socket_, "", {{"TARN_TEST_LSP_LIMIT_MS", "1500"}});
    open_ws(core);
    json d = definition(core, "src/main.rs", 5, 14);
    EXPECT_EQ(d["note"], "no semantic answer: " + c.reason) << d.dump();
    json st = status(core, "rust-analyzer");
    EXPECT_EQ(st["state"], "failed");
    EXPECT_EQ(st["reason"], c.reason);
    EXPECT_EQ(st["restarts"], 0);
    EXPECT_TRUE(containers("lsp").empty()) << c.mode;
    EXPECT_TRUE(volumes("lsp-view").empty()) << c.mode;
  }
}

// A server that keeps exiting is restarted three times, then the slot is off.
TEST_F(SemanticsE2e, FourDeadViewsTurnTheSlotOff) {
  rust_project("exit");
  Core core(data(), socket_);
  open_ws(core);
  std::string last;
  for (int i = 0; i < 6; ++i) last = definition(core, "src/main.rs", 5, 14)["note"].get<std::string>();
  EXPECT_EQ(last, "no semantic answer: rust-analyzer stopped 4 times; semantic analysis is off");
  json st = status(core, "rust-analyzer");
  EXPECT_EQ(st["restarts"], 4);
  EXPECT_TRUE(containers("lsp").empty());
}

// A stalled definition times out into the index answer; -32801 forever too.
TEST_F(SemanticsE2e, StalledAndModifiedRequestsTimeOutIntoTheIndex) {
  for (const char* mode : {"stall", "modified"}) {
    rust_project(mode);
    Core core(data(), socket_, "",
              {{"TARN_TEST_LSP_LIMIT_MS", "1500"}, {"TARN_TEST_LSP_INITIALIZE_MS", "60000"}});
    open_ws(core);
    json d = definition(core, "src/main.rs", 5, 14);
    EXPECT_EQ(d["note"], "no semantic answer: textDocument/definition timed out") << mode << d.dump();
    EXPECT_EQ(d["class"], "HEURISTIC");
  }
}

// A hostile server: an answer nested 100,000 deep or past the size limit is
// refused at once and the index answers instead; 3,000 copies of each
// location are cut to what an answer keeps, with a note.
TEST_F(SemanticsE2e, DeepHugeAndEndlessAnswersAreCutOrAnsweredFromTheIndex) {
  for (const char* mode : {"deep", "huge"}) {
    rust_project(mode);
    Core core(data(), socket_);
    open_ws(core);
    json d = definition(core, "src/main.rs", 5, 14);
    EXPECT_EQ(d["class"], "HEURISTIC") << mode << d.dump();
    EXPECT_TRUE(
        d["note"].get<std::string>().starts_with("no semantic answer: textDocument/definition failed: "))
        << mode << d.dump();
    // The engine is still there to answer.
    EXPECT_EQ(core.ok("core.ping", {{"nonce", mode}})["nonce"], mode);
  }
  rust_project("many");
  Core core(data(), socket_);
  open_ws(core);
  json d = definition(core, "src/main.rs", 5, 14);
  EXPECT_EQ(d["class"], "RESOLVED") << d.dump().substr(0, 500);
  EXPECT_EQ(d["locations"].size(), 1000u);
  EXPECT_EQ(d["note"], "the language server listed 3000 definitions; the first 1000 are shown");
  json refs = core.ok("semantics.references",
                      {{"workspace_id", workspace_id_}, {"symbol_id", symbol(core, "helper")}});
  EXPECT_EQ(refs["edges"].size(), 1000u);
  EXPECT_EQ(refs["note"], "the language server listed 2000 more references and calls than are shown");
}

// An edit while a question is out (another question synchronises the view
// meanwhile) drops the first answer as stale.
TEST_F(SemanticsE2e, AnEditWhileAskingIsAVersionConflict) {
  rust_project("held");
  file("src/other.rs", "fn other() {}\n");
  Core core(data(), socket_);
  open_ws(core);
  // Starts the view and opens the document, so the held ask skips the settle.
  (void)definition(core, "src/main.rs", 5, 14);
  auto& client = core.client();
  const std::string first = core.next_id();
  client.send(tarn_test::request(
      first, "semantics.definition",
      {{"workspace_id", workspace_id_}, {"path", "src/main.rs"}, {"row", 5}, {"col_utf16", 14}}));
  // The server holds the first ask, and says it is busy, until the next request.
  const auto until = Clock::now() + 30s;
  while (status(core, "rust-analyzer")["state"] != "busy" && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status(core, "rust-analyzer")["state"], "busy");
  file("src/other.rs", "fn other() { let _ = 1; }\n");
  (void)core.call("index.search", {{"workspace_id", workspace_id_}, {"query", "other"}});
  // The view syncs the edit, then its question releases the held one.
  json second =
      core.call("semantics.definition",
                {{"workspace_id", workspace_id_}, {"path", "src/main.rs"}, {"row", 5}, {"col_utf16", 14}});
  EXPECT_EQ(second["ok"], true) << second.dump();
  std::optional<json> answer;
  for (int i = 0; i < 100 && !answer; ++i) {
    auto frame = client.read(100ms);
    if (frame && frame->value("request_id", "") == first) answer = frame;
  }
  ASSERT_TRUE(answer) << "no answer to the first question";
  EXPECT_EQ((*answer)["ok"], false) << answer->dump();
  EXPECT_EQ((*answer)["error"]["code"], "VERSION_CONFLICT");
  EXPECT_EQ((*answer)["error"]["message"],
            "the answer was for an older version of the code and was dropped; ask again");
}

// The real typescript-language-server, installed through its Dockerfile
// (offline, from the fixture's npm cache): definitions across files (a .tsx
// into a .js one too), a library definition kept external, references then
// calls, cached and replaced; a package.json edit restarts the view without
// counting.
TEST_F(SemanticsE2e, TypeScriptServerDefinitionsReferencesAndRestarts) {
  file("package.json", "{\"name\": \"demo\"}\n");
  file("tsconfig.json",
       "{\"compilerOptions\": {\"strict\": true, \"target\": \"es2020\", \"allowJs\": true, \"jsx\": "
       "\"preserve\"}}\n");
  file("src/util.ts",
       "export function total(xs: number[]): number {\n  return xs.reduce((a, b) => a + b, 0);\n}\n");
  file("src/app.ts",
       "import { total } from \"./util\";\n\nexport function run(): number {\n  return total([1, 2]);\n}\n\n"
       "export function again(): number {\n  return total([3]);\n}\nconst n: number = Math.max(run(), "
       "again());\n");
  file("src/tool.py", "def total():\n    return 1\n");
  file("src/format.js", "export function label(n) {\n  return `#${n}`;\n}\n");
  file("src/badge.tsx", "import { label } from \"./format\";\n\nexport const badge = <b>{label(1)}</b>;\n");
  Core core(data(), socket_);
  open_ws(core);
  json installed = core.call("semantics.install", {{"server", "typescript-language-server"}}, 300s);
  ASSERT_EQ(installed["ok"], true) << installed.dump();
  EXPECT_EQ(installed["body"]["installed"], true);
  EXPECT_EQ(installed["body"]["state"], "stopped");
  EXPECT_EQ(installed["body"]["image"], "tarn-lsp-ts:1");

  // While its project still loads (slow on a loaded machine) the server
  // answers from the open file's syntax alone, naming the import: asked
  // again until the project answers.
  json d = definition(core, "src/app.ts", 3, 10);
  for (const auto until = Clock::now() + 60s;
       d["locations"].size() == 1 && d["locations"][0]["path"] == "src/app.ts" && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    d = definition(core, "src/app.ts", 3, 10);
  }
  EXPECT_EQ(d["class"], "RESOLVED") << d.dump();
  ASSERT_EQ(d["locations"].size(), 1u) << d.dump();
  EXPECT_EQ(d["locations"][0]["path"], "src/util.ts");
  EXPECT_EQ(d["locations"][0]["symbol_id"], symbol(core, "total", "src/util.ts"));
  EXPECT_TRUE(d["source"].get<std::string>().starts_with("typescript")) << d.dump();

  // From a .tsx file into a .js one, both in the same view.
  json js = definition(core, "src/badge.tsx", 2, 27);
  EXPECT_EQ(js["class"], "RESOLVED") << js.dump();
  ASSERT_EQ(js["locations"].size(), 1u) << js.dump();
  EXPECT_EQ(js["locations"][0]["path"], "src/format.js");
  EXPECT_EQ(js["locations"][0]["symbol_id"], symbol(core, "label", "src/format.js"));

  // Math.max lives in the server's own library: external, no symbol.
  json lib = definition(core, "src/app.ts", 9, 24);
  ASSERT_FALSE(lib["locations"].empty()) << lib.dump();
  EXPECT_EQ(lib["locations"][0]["path"], nullptr);
  EXPECT_NE(lib["locations"][0]["external"].get<std::string>().find("lib."), std::string::npos) << lib.dump();
  EXPECT_EQ(lib["locations"][0]["symbol_id"], nullptr);

  const std::string total = symbol(core, "total", "src/util.ts");
  json refs = core.ok("semantics.references", {{"workspace_id", workspace_id_}, {"symbol_id", total}});
  std::vector<std::string> kinds;
  std::set<std::string> callers;
  for (const auto& e : refs["edges"]) {
    kinds.push_back(e["kind"]);
    if (e["kind"] == "calls") callers.insert(e["from"]);
    EXPECT_EQ(e["to"], total);
    EXPECT_EQ(e["class"], "RESOLVED");
  }
  EXPECT_EQ(callers, (std::set<std::string>{symbol(core, "run"), symbol(core, "again")})) << refs.dump();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "references");
  EXPECT_EQ(kinds.back(), "calls");
  const std::string rows =
      query(data(), "SELECT count(*) FROM semantic_edges WHERE target_symbol = '" + total + "'");
  EXPECT_EQ(rows, std::to_string(refs["edges"].size()));

  // Python has no server: the index answers, and says why.
  json py = definition(core, "src/tool.py", 0, 5);
  EXPECT_EQ(py["note"], "no semantic answer: no language server for this language");

  // package.json changes: a new view, no restart counted.
  const std::string first = containers("lsp").at(0).name;
  file("package.json", "{\"name\": \"demo2\"}\n");
  (void)definition(core, "src/app.ts", 3, 10);
  auto now = containers("lsp");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].name, first);
  EXPECT_EQ(status(core, "typescript-language-server")["restarts"], 0);
}

// Each question brings the view's copy up to date: a file made since is
// there, a file removed since is gone (the server reads unopened files from
// its copy, in path order).
TEST_F(SemanticsE2e, TheViewsCopyFollowsMadeAndRemovedFiles) {
  rust_project();
  Core core(data(), socket_);
  open_ws(core);
  EXPECT_EQ(definition(core, "src/main.rs", 5, 14)["locations"][0]["path"], "src/main.rs");
  const std::string moved = "fn helper() -> u32 {\n    2\n}\n";
  file("src/main.rs", "\n\n\n\nfn main() {\n    let x = helper();\n}\n");
  file("src/b.rs", moved);
  json d = definition(core, "src/main.rs", 5, 14);
  ASSERT_EQ(d["locations"].size(), 1u) << d.dump();
  EXPECT_EQ(d["locations"][0]["path"], "src/b.rs");
  fs::remove(ws() / "src/b.rs");
  file("src/c.rs", moved);
  d = definition(core, "src/main.rs", 5, 14);
  ASSERT_EQ(d["locations"].size(), 1u) << d.dump();
  EXPECT_EQ(d["locations"][0]["path"], "src/c.rs");
  EXPECT_EQ(status(core, "rust-analyzer")["restarts"], 0);
  EXPECT_EQ(containers("lsp").size(), 1u);
}

// Deleting a worktree forgets its workspace, and with it stops its views.
TEST_F(SemanticsE2e, DeletingAWorktreeStopsItsViews) {
  const fs::path home = tmp_ / "home";
  tarn_test::write_file(home / ".gitconfig",
                        "[user]\n\tname = Test Person\n\temail = test@example.com\n[init]\n\tdefaultBranch = "
                        "main\n[commit]\n\tgpgsign = false\n");
  rust_project();
  const std::string git = "cd '" + ws().string() + "' && HOME='" + home.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 git init -q && HOME='" + home.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 git add -A && HOME='" + home.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 git commit -qm init";
  ASSERT_EQ(std::system(git.c_str()), 0);
  Core core(data(), socket_, "", {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  open_ws(core);
  const json wt =
      core.ok("worktree.create", {{"workspace_id", workspace_id_}, {"start", "working_tree"}})["worktree"];
  workspace_id_ = wt["workspace"]["workspace_id"];
  EXPECT_EQ(definition(core, "src/main.rs", 5, 14)["source"], "scripted-lsp 1");
  ASSERT_EQ(containers("lsp").size(), 1u);
  EXPECT_EQ(core.ok("worktree.delete", {{"worktree_id", wt["worktree_id"]}})["state"], "removed");
  // The views stop in the background.
  const auto until = Clock::now() + 30s;
  while ((!containers("lsp").empty() || !volumes("lsp-view").empty()) && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(containers("lsp").empty());
  EXPECT_TRUE(volumes("lsp-view").empty());
}

// A cancelled start, its server silent, does not leave the server "starting".
TEST_F(SemanticsE2e, ACancelledStartIsNotLeftStarting) {
  rust_project("silent");
  Core core(data(), socket_, "", {{"TARN_TEST_LSP_INITIALIZE_MS", "120000"}});
  open_ws(core);
  const std::string id = core.next_id();
  core.client().send(tarn_test::request(
      id, "semantics.definition",
      {{"workspace_id", workspace_id_}, {"path", "src/main.rs"}, {"row", 5}, {"col_utf16", 14}}));
  // The silent server's container is up and its start waits for initialize.
  auto until = Clock::now() + 60s;
  while (containers("lsp").empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(containers("lsp").size(), 1u);
  core.client().send(tarn_test::cancel(id));
  std::optional<json> answer;
  for (until = Clock::now() + 30s; !answer && Clock::now() < until;) {
    auto frame = core.client().read(200ms);
    if (frame && frame->value("request_id", "") == id) answer = *frame;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false) << answer->dump();
  until = Clock::now() + 10s;
  while (status(core, "rust-analyzer")["state"] == "starting" && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(status(core, "rust-analyzer")["state"], "starting");
}

// A view still starting (its server silent) keeps its container and volume
// through "sandbox.cleanup"; after a kill -9 with three views the next core's
// start-up removes them all.
TEST_F(SemanticsE2e, StartingViewsSurviveACleanUpAndAKilledCoresViewsGoAtTheNextStart) {
  auto project = [&](const fs::path& root, const std::string& mode) {
    tarn_test::write_file(root / "Cargo.toml", "[package]\nname = \"demo\"\n");
    tarn_test::write_file(root / "mode.rs", "// mode: " + mode + "\n");
    tarn_test::write_file(root / "src/main.rs",
                          "fn helper() -> u32 {\n    1\n}\n\nfn main() {\n    let x = helper();\n}\n");
  };
  project(tmp_ / "one", "");
  project(tmp_ / "two", "");
  project(tmp_ / "silent", "silent");
  {
    Core core(data(), socket_, "", {{"TARN_TEST_LSP_LIMIT_MS", "120000"}});
    for (const char* name : {"one", "two"}) {
      workspace_id_ = core.ok("workspace.open", {{"root_path", (tmp_ / name).string()}})["workspace_id"];
      EXPECT_EQ(definition(core, "src/main.rs", 5, 14)["source"], "scripted-lsp 1");
    }
    workspace_id_ = core.ok("workspace.open", {{"root_path", (tmp_ / "silent").string()}})["workspace_id"];
    core.client().send(tarn_test::request(
        core.next_id(), "semantics.definition",
        {{"workspace_id", workspace_id_}, {"path", "src/main.rs"}, {"row", 5}, {"col_utf16", 14}}));
    // The silent server's container is up and its start waits for initialize.
    const auto until = Clock::now() + 60s;
    while (containers("lsp").size() < 3 && Clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(containers("lsp").size(), 3u);
    (void)core.ok("sandbox.cleanup", json::object());
    EXPECT_EQ(containers("lsp").size(), 3u);
    EXPECT_EQ(volumes("lsp-view").size(), 3u);
    core.kill();
  }
  ASSERT_EQ(containers("lsp").size(), 3u);
  Core core(data(), socket_);
  const auto until = Clock::now() + 30s;
  while ((!containers("lsp").empty() || !volumes("lsp-view").empty()) && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(containers("lsp").empty());
  EXPECT_TRUE(volumes("lsp-view").empty());
}

// The daemon cut while the server holds a question: that question is
// answered from the index, and so is the next while the daemon is gone; once
// it is back, a new view answers and the dead one counts as a restart.
TEST_F(SemanticsE2e, ADaemonCutMidQueryFallsBackThenANewViewServes) {
  tarn_test::SocketRelay relay((tmp_ / "relay.sock").string(), socket_);
  rust_project("held");
  Core core(data(), relay.path());
  open_ws(core);
  ASSERT_EQ(definition(core, "src/main.rs", 5, 14)["class"], "RESOLVED");
  const std::string first = containers("lsp").at(0).name;

  // The server holds the second question, busy meanwhile.
  auto& client = core.client();
  const std::string held = core.next_id();
  client.send(tarn_test::request(
      held, "semantics.definition",
      {{"workspace_id", workspace_id_}, {"path", "src/main.rs"}, {"row", 5}, {"col_utf16", 14}}));
  const auto until = Clock::now() + 30s;
  while (status(core, "rust-analyzer")["state"] != "busy" && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status(core, "rust-analyzer")["state"], "busy");
  relay.set_mode(tarn_test::SocketRelay::Mode::Down);
  std::optional<json> answer;
  for (int i = 0; i < 300 && !answer; ++i) {
    auto frame = client.read(100ms);
    if (frame && frame->value("request_id", "") == held) answer = frame;
  }
  ASSERT_TRUE(answer) << "no answer to the held question";
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  const json& cut = (*answer)["body"];
  EXPECT_EQ(cut["source"], "fallback: syntax index (same name)") << cut.dump();
  EXPECT_EQ(cut["class"], "HEURISTIC");
  EXPECT_EQ(cut["view_digest"], nullptr);
  EXPECT_EQ(cut["note"],
            "no semantic answer: textDocument/definition failed: the language server connection is closed");
  ASSERT_EQ(cut["locations"].size(), 1u) << cut.dump();
  EXPECT_EQ(cut["locations"][0]["qualified_name"], "helper");

  // Still gone: the dead view cannot be replaced, the index answers.
  json gone = definition(core, "src/main.rs", 5, 14);
  EXPECT_EQ(gone["source"], "fallback: syntax index (same name)") << gone.dump();
  EXPECT_TRUE(gone["note"].get<std::string>().starts_with("no semantic answer: ")) << gone.dump();

  relay.set_mode(tarn_test::SocketRelay::Mode::Pass);
  json back = definition(core, "src/main.rs", 5, 14);
  EXPECT_EQ(back["class"], "RESOLVED") << back.dump();
  EXPECT_EQ(back["source"], "scripted-lsp 1");
  auto now = containers("lsp");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].name, first);
  EXPECT_EQ(volumes("lsp-view"), std::vector<std::string>{now[0].name + "-view"});
  json st = status(core, "rust-analyzer");
  EXPECT_EQ(st["state"], "ready");
  EXPECT_EQ(st["restarts"], 1);
}

// The engine's stop with three views removes their containers and volumes;
// on a daemon that hangs it still ends, in a few seconds (its bounded steps:
// 1.5 s for the language servers, 1.2 s for the egress proxy), where waiting
// on the daemon would never end.
TEST_F(SemanticsE2e, StoppingWithThreeViewsRemovesThemAndIsBoundedOnAHungDaemon) {
  tarn_test::SocketRelay relay((tmp_ / "relay.sock").string(), socket_);
  std::vector<std::string> names = {"one", "two", "three"};
  for (const auto& n : names) rust_project("", tmp_ / n);
  auto three_views = [&](Core& core) {
    std::vector<std::string> workspaces;
    for (const auto& n : names)
      workspaces.push_back(core.ok("workspace.open", {{"root_path", (tmp_ / n).string()}})["workspace_id"]);
    for (const json& d : definitions_at_once(core, workspaces))
      EXPECT_EQ(d["body"]["source"], "scripted-lsp 1") << d.dump();
    ASSERT_EQ(containers("lsp").size(), 3u);
    ASSERT_EQ(volumes("lsp-view").size(), 3u);
  };
  {
    Core core(data(), socket_);
    three_views(core);
    EXPECT_EQ(core.stop(), 0) << core.client().stderr_text();
    // Each container's removal goes out at once and the daemon finishes it
    // on its own. A volume's follows its container's; on a loaded machine
    // that may come after the bound, and then the next start removes it:
    // the next core's three views find only their own volumes.
    const auto until = Clock::now() + 20s;
    while (!containers("lsp").empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(containers("lsp").empty());
  }
  Core core(data(), relay.path());
  three_views(core);
  relay.set_mode(tarn_test::SocketRelay::Mode::Hang);
  const auto began = Clock::now();
  EXPECT_EQ(core.stop(30s), 0) << core.client().stderr_text();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_LT(took, 10s) << took.count() << " ms";
  RecordProperty("stop_ms", static_cast<int>(took.count()));
  relay.set_mode(tarn_test::SocketRelay::Mode::Pass);
}

// Leftovers of this owner's language servers and terminals go at start-up;
// other kinds and other owners stay.
TEST_F(SemanticsE2e, StartUpRemovesThisOwnersLeftovers) {
  { Core first(data(), socket_); }
  const std::string owner = owner_id();
  tarn_engine::sandbox::docker::DockerSandbox mine(direct_->api(), owner, socket_);
  tarn_engine::sandbox::docker::DockerSandbox other(direct_->api(), "inst_someone_else", socket_);
  auto make = [&](tarn_engine::sandbox::docker::DockerSandbox& d, const std::string& kind,
                  const std::string& name) {
    json config = {{"Image", "alpine:3"}, {"Cmd", json::array({"true"})}, {"Labels", d.labels(kind)}};
    auto r = run(d.api().call("POST", "/containers/create?name=" + name, config.dump(), "application/json"));
    ASSERT_TRUE(r) << tarn_engine::sandbox::docker::describe(r.error());
  };
  auto make_volume = [&](tarn_engine::sandbox::docker::DockerSandbox& d, const std::string& kind,
                         const std::string& name) {
    json config = {{"Name", name}, {"Labels", d.labels(kind)}};
    auto r = run(d.api().call("POST", "/volumes/create", config.dump(), "application/json"));
    ASSERT_TRUE(r);
  };
  const std::string tag = tarn_engine::util::new_id("t");
  make(mine, "lsp", "left-lsp-" + tag);
  make(mine, "terminal", "left-term-" + tag);
  make(mine, "operation", "left-op-" + tag);
  make(other, "lsp", "other-lsp-" + tag);
  make_volume(mine, "lsp-view", "left-view-" + tag);
  make_volume(mine, "workspace", "left-ws-" + tag);
  make_volume(other, "lsp-view", "other-view-" + tag);

  Core core(data(), socket_);
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until &&
         (!containers("lsp").empty() || !containers("terminal").empty() || !volumes("lsp-view").empty()))
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(containers("lsp").empty());
  EXPECT_TRUE(containers("terminal").empty());
  EXPECT_TRUE(volumes("lsp-view").empty());
  EXPECT_EQ(containers("operation").size(), 1u);
  EXPECT_EQ(volumes("workspace").size(), 1u);
  auto others = run(other.owned_resources());
  ASSERT_TRUE(others);
  EXPECT_EQ(others->containers.size(), 1u);
  EXPECT_EQ(others->volumes.size(), 1u);
  for (const auto& c : others->containers) (void)run(other.remove_container(c.id));
  for (const auto& v : others->volumes) (void)run(other.remove_volume(v.name));
}

}  // namespace
}  // namespace semantics_test

// Code intelligence answered from the syntax index alone, through the real
// binary with no container runtime, or a daemon without the servers' images:
// definition and reference fallbacks with their notes and limits, and the
// graph neighbourhood (containment, imports, configuration, tests, cached
// language-server edges of the current generation only, the walk's limits).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace semantics_index_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using namespace std::chrono_literals;

// In the definitions test this also marks the cases whose note is checked by its beginning alone.
constexpr const char* NO_RUNTIME =
    "no semantic answer: no container runtime; semantic analysis is off (the syntax "
    "index still works)";

// Fixture with a small workspace and a core whose DOCKER_HOST names a socket that nothing listens
// on, so semantic requests have to fall back to the index. Row and column numbers in the tests
// refer to the texts written here; changing a file means recounting them.
class SemanticsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // This file and src/tsconfig.json lie above src/app/main.ts, and the graph test expects a
    // config_affects edge from each of them to it.
    file("package.json", "{}\n");
    file("src/tsconfig.json", "{}\n");
    // Row 8 is the line the tests ask about: "total" covers columns 10 to 14, and the one in the
    // comment starts at column 25. Row 9 holds "subtotal" and "totals", which a search for the
    // whole word must not match.
    file("src/app/main.ts",
         "import { util } from \"./util\";\nimport { lib } from \"../lib\";\nimport React from \"react\";\n\n"
         "export function total(xs: number[]): number {\n  return xs.length;\n}\n\nconst t = total([1]); // "
         "total\n"
         "const s = subtotal + totals;\n");
    file("src/app/util.ts", "export function util() { return total([2]); }\n");
    file("src/lib.ts", "export const lib = 1;\n");
    // Mentions total outside any function, so it gives both a reference that starts from a file
    // and a tested_by edge. The next test file does not mention it and must get no edge.
    file("Tests/main.spec.ts", "total([3]);\n");
    file("tests/other.test.ts", "nothing here\n");
    // 13 methods, one more than the 12 edges that the graph keeps for a node.
    std::string many = "export class Big {\n";
    for (int i = 0; i < 13; ++i) many += "  m" + std::to_string(i) + "() {}\n";
    many += "}\n";
    file("src/big.ts", many);
    // 300 uses, more than the 200 references that one answer holds.
    std::string lots;
    for (int i = 0; i < 300; ++i) lots += "many;\n";
    file("src/lots.js", "export const many = 1;\n" + lots);
    // The same name in another language: found when definitions are looked up by name, left out
    // when references are searched.
    file("src/tool.py", "def total():\n    return 1\n");
    // The files above are written before the core starts and opens the workspace. The socket path
    // lies inside the temporary directory, so a Docker daemon on the host is not reached.
    FrameClient::Options o{.args = {"--data-dir", (tmp_.path() / "data").string()},
                           .env = {{"DOCKER_HOST", "unix://" + (tmp_.path() / "none.sock").string()}},
                           .unset_env = {"TARN_TEST_PAUSE_AT"}};
    core_ = std::make_unique<FrameClient>(tarn_test::core_binary(), std::move(o));
    core_->handshake();
    ws_ = ok("workspace.open", {{"root_path", (tmp_.path() / "ws").string()}})["workspace_id"];
    // A definition request flushes the index: the searches below see it whole.
    (void)ok("semantics.definition",
             {{"workspace_id", ws_}, {"path", "src/lib.ts"}, {"row", 0}, {"col_utf16", 0}});
  }
  // Closing the input asks the core to end. Each test of this fixture thereby also checks that it
  // exits with 0.
  void TearDown() override {
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0);
  }
  void file(const std::string& path, const std::string& text) {
    tarn_test::write_file(tmp_.path() / "ws" / path, text);
  }
  json call(std::string_view method, json body) {
    return core_->call("r" + std::to_string(++n_), method, body, 30s);
  }
  // EXPECT_EQ does not stop the test: a failed call is reported with its response, and its missing
  // body is returned as null.
  json ok(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << r.dump();
    return r["body"];
  }
  // A search can return other names than the one asked for, so the name is compared exactly. The
  // path is needed where several files define the name, as with total in main.ts and tool.py;
  // without it the first match is taken.
  std::string symbol(const std::string& name, const std::string& path = "") {
    json found = ok("index.search", {{"workspace_id", ws_}, {"query", name}});
    for (const auto& s : found["symbols"])
      if (s["name"] == name && (path.empty() || s["path"] == path)) return s["symbol_id"];
    ADD_FAILURE() << "no symbol " << name;
    return "";
  }
  // Writes to the core's database while the core is running, so it waits up to five seconds for a
  // lock instead of failing at once. sqlite3_free accepts the null message of a successful
  // statement.
  void sql(const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_.path() / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(h);
  }
  // extra is taken by value, so the two ids can be added without changing the caller's limits.
  json graph(const std::string& id, json extra = json::object()) {
    extra["workspace_id"] = ws_;
    extra["symbol_id"] = id;
    return ok("graph.neighborhood", extra);
  }
  // Direction counts: "contains" runs from the file to the symbol, while "tested_by" runs from the
  // symbol to the test file.
  static bool has_edge(const json& g, const std::string& from, const std::string& to,
                       const std::string& kind) {
    for (const auto& e : g["edges"])
      if (e["from"] == from && e["to"] == to && e["kind"] == kind) return true;
    return false;
  }

  tarn_test::TempDir tmp_{"tarn-sem-index"};
  std::unique_ptr<FrameClient> core_;
  std::string ws_;
  int n_ = 0;
};

TEST_F(SemanticsIndex, DefinitionsFallBackToTheIndexByName) {
  // Rows and columns count from 0. In "total([1])" at column 10, column 15 is the end of the word
  // and still finds it, while column 16 has a bracket on either side and finds nothing. A row past
  // the end is answered with no locations, not with an error.
  struct Case {
    std::string path;
    int row, col;
    std::size_t locations;
    std::string note;
  } cases[] = {
      // On "total" and just after it: both definitions of the name, the
      // Python one too (the index answers by name alone).
      {"src/app/main.ts", 8, 10, 2, NO_RUNTIME},
      {"src/app/main.ts", 8, 15, 2, NO_RUNTIME},
      {"src/app/main.ts", 8, 16, 0, NO_RUNTIME},  // between "(" and "["
      {"src/app/main.ts", 99, 0, 0, NO_RUNTIME},  // past the end
      {"src/tool.py", 0, 5, 2, "no semantic answer: no language server for this language"},
  };
  for (const auto& c : cases) {
    // Goes through ok(), so a position without a result must still be a successful answer, with
    // class UNRESOLVED.
    json d = ok("semantics.definition",
                {{"workspace_id", ws_}, {"path", c.path}, {"row", c.row}, {"col_utf16", c.col}});
    EXPECT_EQ(d["source"], "fallback: syntax index (same name)");
    if (c.note == NO_RUNTIME) {
      // Without a daemon the reason is the connection's own failure.
      EXPECT_TRUE(d["note"].get<std::string>().starts_with("no semantic answer: ")) << d.dump();
    } else {
      EXPECT_EQ(d["note"], c.note) << c.path;
    }
    EXPECT_EQ(d["view_digest"], nullptr);
    EXPECT_EQ(d["locations"].size(), c.locations) << c.path << " " << c.row << ":" << c.col << d.dump();
    EXPECT_EQ(d["class"], c.locations ? "HEURISTIC" : "UNRESOLVED");
    for (const auto& l : d["locations"]) EXPECT_EQ(l["class"], "HEURISTIC");
  }
  // A path that leaves the workspace is refused before any fallback to the index.
  json bad = call("semantics.definition",
                  {{"workspace_id", ws_}, {"path", "../x.ts"}, {"row", 0}, {"col_utf16", 0}});
  EXPECT_EQ(bad["error"]["code"], "PATH_REJECTED");
  json missing =
      call("semantics.definition", {{"workspace_id", ws_}, {"path", "a.ts"}, {"row", -1}, {"col_utf16", 0}});
  EXPECT_EQ(missing["error"]["code"], "INVALID_REQUEST");
}

TEST_F(SemanticsIndex, ReferencesFallBackToWholeWordMatches) {
  const std::string total = symbol("total", "src/app/main.ts");
  json r = ok("semantics.references", {{"workspace_id", ws_}, {"symbol_id", total}});
  EXPECT_EQ(r["source"], "fallback: lexical");
  EXPECT_TRUE(r["note"].get<std::string>().starts_with("no semantic answer: ")) << r.dump();
  EXPECT_EQ(r["class"], "HEURISTIC");
  // A set of "path:row:column" makes the comparison independent of the order in which the edges
  // arrive.
  std::set<std::string> where;
  for (const auto& e : r["edges"]) {
    EXPECT_EQ(e["to"], total);
    EXPECT_EQ(e["source"], "fallback: same identifier");
    where.insert(e["evidence"]["path"].get<std::string>() + ":" +
                 std::to_string(e["evidence"]["range"]["start"]["row"].get<int>()) + ":" +
                 std::to_string(e["evidence"]["range"]["start"]["col_utf16"].get<int>()));
  }
  // Not the declaration, not subtotal or totals; the .py file is another family.
  EXPECT_EQ(where, (std::set<std::string>{"Tests/main.spec.ts:0:0", "src/app/main.ts:8:10",
                                          "src/app/main.ts:8:25", "src/app/util.ts:0:32"}))
      << r.dump();
  // Top-level code lies in no symbol: its edge comes from the file.
  bool from_file = false;
  // Looks for at least one edge with this origin; the other edges may start from symbols.
  for (const auto& e : r["edges"]) from_file = from_file || e["from"] == "file:Tests/main.spec.ts";
  EXPECT_TRUE(from_file);

  // The cap cuts the 300 uses to exactly 200 and the request still succeeds.
  json many = ok("semantics.references", {{"workspace_id", ws_}, {"symbol_id", symbol("many")}});
  EXPECT_EQ(many["edges"].size(), 200u);
  // Has the form of a symbol id but is not in the index, so the error is about an unknown symbol.
  json gone =
      call("semantics.references", {{"workspace_id", ws_}, {"symbol_id", "sym_00000000000000000000"}});
  EXPECT_EQ(gone["error"]["message"], "unknown symbol (the index may have changed)");
  // Answers from the index are never cached.
  json g = graph(total);
  for (const auto& e : g["edges"]) EXPECT_NE(e["kind"], "references");
}

TEST_F(SemanticsIndex, NeighbourhoodOfAFunction) {
  const std::string total = symbol("total", "src/app/main.ts");
  // No limits are given. The imports of main.ts do not touch total itself, so the default walk
  // goes further than one step: from the function to its file, and on from there.
  json g = graph(total);
  EXPECT_EQ(g["truncated"], false);
  EXPECT_TRUE(has_edge(g, "file:src/app/main.ts", total, "contains"));
  EXPECT_TRUE(has_edge(g, "file:src/app/main.ts", "file:src/app/util.ts", "imports"));
  EXPECT_TRUE(has_edge(g, "file:src/app/main.ts", "file:src/lib.ts", "imports"));
  EXPECT_TRUE(has_edge(g, "file:src/app/main.ts", "external:react", "imports"));
  EXPECT_TRUE(has_edge(g, "file:src/tsconfig.json", "file:src/app/main.ts", "config_affects"));
  EXPECT_TRUE(has_edge(g, "file:package.json", "file:src/app/main.ts", "config_affects"));
  EXPECT_TRUE(has_edge(g, total, "file:Tests/main.spec.ts", "tested_by"));
  EXPECT_FALSE(has_edge(g, total, "file:tests/other.test.ts", "tested_by"));
  // The class says how sure an edge is. Containment is read from the syntax, an import matched to
  // a workspace file is a heuristic, and "react", which matches no file here, stays unresolved.
  for (const auto& e : g["edges"]) {
    if (e["kind"] == "imports") {
      EXPECT_EQ(e["class"], e["to"] == "external:react" ? "UNRESOLVED" : "HEURISTIC") << e.dump();
    }
    if (e["kind"] == "contains") {
      EXPECT_EQ(e["class"], "SYNTACTIC");
    }
  }
  bool file_node = false;
  for (const auto& n : g["nodes"])
    if (n["id"] == "file:src/app/main.ts")
      file_node = n["kind"] == "file" && n["label"] == "src/app/main.ts" && n["path"] == "src/app/main.ts";
  EXPECT_TRUE(file_node) << g.dump();
  // The walk begins at the symbol asked for, and that node comes first in the list.
  EXPECT_EQ(g["nodes"][0]["id"], total);
  EXPECT_EQ(g["nodes"][0]["kind"], "function");

  // Limits: depth 0 is 1, max_nodes 0 is only the start node.
  json one = graph(total, {{"depth", 0}});
  for (const auto& e : one["edges"]) EXPECT_TRUE(e["from"] == total || e["to"] == total);
  // The start node is kept even with a limit of 0, and truncated reports that its neighbours were
  // left out.
  json alone = graph(total, {{"max_nodes", 0}});
  EXPECT_EQ(alone["nodes"].size(), 1u);
  EXPECT_EQ(alone["truncated"], true);
}

TEST_F(SemanticsIndex, TwelveEdgesPerNodeAndCachedEdgesOfThisGenerationOnly) {
  const std::string big = symbol("Big");
  // Big has 13 methods, so one walk step already offers more edges than fit. The answer keeps 12
  // and sets truncated.
  json g = graph(big, {{"depth", 1}});
  EXPECT_EQ(g["edges"].size(), 12u);
  EXPECT_EQ(g["truncated"], true);

  const std::string total = symbol("total", "src/app/main.ts");
  const std::string util = symbol("util", "src/app/util.ts");
  // Read from the core, because the inserted rows have to carry the index's present generation to
  // be shown.
  const std::string gen = ok("index.status", {{"workspace_id", ws_}})["generation"];
  // The shared start of three statements, ending after the workspace id. What is appended begins
  // with the generation, unquoted since it is a number, and must follow the column order given
  // here.
  const std::string ins =
      "INSERT INTO semantic_edges (workspace_id, index_generation, view_digest, source_symbol, "
      "target_symbol, kind, "
      "class, evidence_path, evidence_start_row, evidence_start_col, evidence_end_row, evidence_end_col, "
      "evidence_source, created_at_ms) VALUES ('" +
      ws_ + "', ";
  // A row of the current generation between two symbols that exist; its class, source and evidence
  // path must come back unchanged.
  sql(ins + gen + ", 'd', '" + util + "', '" + total +
      "', 'calls', 'RESOLVED', 'src/app/util.ts', 0, 33, 0, 38, 'ts 1', 0)");
  // Also of the current generation, but its source symbol is not in the index. The edge is still
  // shown, and the node for it is checked at the end of the test.
  sql(ins + gen + ", 'd', 'sym_gone0000000000000000', '" + total +
      "', 'references', 'RESOLVED', NULL, NULL, NULL, NULL, NULL, 'ts 1', 0)");
  // Differs from the row before in its generation of 0, and must therefore be left out.
  sql(ins + "0, 'd', 'sym_old', '" + total +
      "', 'references', 'RESOLVED', NULL, NULL, NULL, NULL, NULL, 'ts 1', 0)");
  json c = graph(total, {{"depth", 1}});
  EXPECT_TRUE(has_edge(c, util, total, "calls"));
  EXPECT_TRUE(has_edge(c, "sym_gone0000000000000000", total, "references"));
  EXPECT_FALSE(has_edge(c, "sym_old", total, "references"));
  for (const auto& e : c["edges"])
    if (e["kind"] == "calls") {
      EXPECT_EQ(e["class"], "RESOLVED");
      EXPECT_EQ(e["source"], "ts 1");
      EXPECT_EQ(e["evidence"]["path"], "src/app/util.ts");
    }
  // A symbol that the index no longer knows gets a placeholder node: kind "gone", its id as the
  // label and no path, so the edge does not point at a missing node.
  bool gone = false;
  for (const auto& n : c["nodes"])
    if (n["id"] == "sym_gone0000000000000000")
      gone = n["kind"] == "gone" && n["label"] == n["id"] && n["path"].is_null();
  EXPECT_TRUE(gone);
}

// A daemon that has neither server's image: both "not_installed" with no
// reason; once the Rust image is there, Rust reads "stopped" and TypeScript
// stays "not_installed".
TEST(SemanticsStatus, NotInstalledUntilTheImageIsThere) {
  tarn_test::TempDir tmp("tarn-sem-status");
  fs::create_directories(tmp.path() / "ws");
  // The fake daemon has to be listening before the core is given its socket. It answers, unlike
  // the missing socket of the fixture above, so the runtime counts as present and just the images
  // are absent.
  tarn_test::FakeDocker fake((tmp.path() / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  FrameClient core(tarn_test::core_binary(),
                   FrameClient::Options{.args = {"--data-dir", (tmp.path() / "data").string()},
                                        .env = {{"DOCKER_HOST", "unix://" + fake.path()}},
                                        .unset_env = {"TARN_TEST_PAUSE_AT"}});
  core.handshake();
  json opened = core.call("r1", "workspace.open", {{"root_path", (tmp.path() / "ws").string()}}, 30s);
  const std::string ws = opened["body"]["workspace_id"];
  // Asks for the status and turns each server into one text, such as "rust-analyzer stopped
  // installed", so that a whole answer is compared at once, order included. The caller supplies
  // the request id. The fields that must be empty for a server that has not run are checked on the
  // way.
  auto states = [&](const std::string& id) {
    json r = core.call(id, "semantics.status", {{"workspace_id", ws}}, 30s);
    EXPECT_EQ(r["ok"], true) << r.dump();
    std::vector<std::string> out;
    for (const auto& s : r["body"]["servers"]) {
      EXPECT_EQ(s["reason"], nullptr) << s.dump();
      EXPECT_EQ(s["capabilities"], json::array()) << s.dump();
      EXPECT_EQ(s["server_info"], nullptr) << s.dump();
      EXPECT_EQ(s["restarts"], 0) << s.dump();
      out.push_back(s["server"].get<std::string>() + " " + s["state"].get<std::string>() + " " +
                    (s["installed"].get<bool>() ? "installed" : "absent"));
    }
    return out;
  };
  EXPECT_EQ(states("r2"), (std::vector<std::string>{"rust-analyzer not_installed absent",
                                                    "typescript-language-server not_installed absent"}));
  // Makes the image appear while the same core keeps running. The second status has to notice it,
  // so the first answer must not be kept for good.
  fake.set_answer("/images/tarn-lsp-rust:1/json", R"({"Id":"sha256:0123"})");
  EXPECT_EQ(states("r3"), (std::vector<std::string>{"rust-analyzer stopped installed",
                                                    "typescript-language-server not_installed absent"}));
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

// A daemon without the servers' images: a definition in a file of either
// server comes from the index, the note naming the server and the way to
// install it, on a second ask as on the first.
TEST(SemanticsIndexNotInstalled, DefinitionsFallBackToTheIndexWithTheInstallNote) {
  // "answer" and "total" are each defined once in this workspace, so a lookup by name has exactly
  // one location to return.
  tarn_test::TempDir tmp("tarn-sem-absent");
  tarn_test::write_file(tmp.path() / "ws" / "Cargo.toml", "[package]\nname = \"a\"\n");
  tarn_test::write_file(tmp.path() / "ws" / "src/main.rs",
                        "fn answer() -> u32 { 42 }\nfn main() { answer(); }\n");
  tarn_test::write_file(tmp.path() / "ws" / "package.json", "{}\n");
  tarn_test::write_file(tmp.path() / "ws" / "src/app.ts", "export function total() {}\ntotal();\n");
  tarn_test::write_file(tmp.path() / "ws" / "src/view.tsx", "import { total } from \"./app\";\ntotal();\n");
  tarn_test::FakeDocker fake((tmp.path() / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  FrameClient core(tarn_test::core_binary(),
                   FrameClient::Options{.args = {"--data-dir", (tmp.path() / "data").string()},
                                        .env = {{"DOCKER_HOST", "unix://" + fake.path()}},
                                        .unset_env = {"TARN_TEST_PAUSE_AT"}});
  core.handshake();
  json opened = core.call("r0", "workspace.open", {{"root_path", (tmp.path() / "ws").string()}}, 30s);
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string ws = opened["body"]["workspace_id"];
  // The positions lie inside the called name: in "fn main() { answer(); }" the word covers columns
  // 12 to 17, and column 13 is asked. The call in view.tsx must lead to app.ts, where total is
  // defined.
  const struct {
    const char* path;
    int row, col;
    const char* at;  // path of the one definition found
    const char* note;
  } cases[] = {
      {"src/main.rs", 1, 13, "src/main.rs",
       "no semantic answer: rust-analyzer is not installed (semantics.install)"},
      {"src/app.ts", 1, 1, "src/app.ts",
       "no semantic answer: typescript-language-server is not installed (semantics.install)"},
      {"src/view.tsx", 1, 1, "src/app.ts",
       "no semantic answer: typescript-language-server is not installed (semantics.install)"},
  };
  int n = 0;
  // The second round repeats the same requests with new ids. It shows that the failed attempt of
  // the first round does not change the note or lose the fallback.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " round " + std::to_string(round));
      json r = core.call("r" + std::to_string(++n), "semantics.definition",
                         {{"workspace_id", ws}, {"path", c.path}, {"row", c.row}, {"col_utf16", c.col}}, 30s);
      ASSERT_EQ(r["ok"], true) << r.dump();
      const json& d = r["body"];
      EXPECT_EQ(d["note"], c.note) << d.dump();
      EXPECT_EQ(d["source"], "fallback: syntax index (same name)");
      EXPECT_EQ(d["class"], "HEURISTIC");
      EXPECT_EQ(d["view_digest"], nullptr);
      // Asserted, not just expected, because the next lines read the first location.
      ASSERT_EQ(d["locations"].size(), 1u) << d.dump();
      EXPECT_EQ(d["locations"][0]["path"], c.at);
      EXPECT_EQ(d["locations"][0]["class"], "HEURISTIC");
    }
  }
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace
}  // namespace semantics_index_test

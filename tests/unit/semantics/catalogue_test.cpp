// The language-server catalogue (names, view files, configuration files,
// language ids, options), the view digests and document text, and the
// document URIs checked against Python's urllib.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/semantics/lookups.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/semantics/session/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace catalogue_test {
namespace {

using nlohmann::json;
using tarn_engine::semantics::Server;
namespace session = tarn_engine::semantics::session;

constexpr Server RA = Server::RustAnalyzer;
constexpr Server TS = Server::TypeScriptLanguageServer;

// Names match in full: a different case or a space at either end gives no server rather than a
// near match.
TEST(Catalogue, NamesParseExactly) {
  EXPECT_EQ(Server::parse("rust-analyzer"), std::optional<Server>(RA));
  EXPECT_EQ(Server::parse("typescript-language-server"), std::optional<Server>(TS));
  for (const char* bad : {"Rust-Analyzer", " rust-analyzer", "rust-analyzer ", "", "pyright"})
    EXPECT_EQ(Server::parse(bad), std::nullopt) << bad;
  EXPECT_EQ(RA.image(), "tarn-lsp-rust:1");
  EXPECT_EQ(TS.image(), "tarn-lsp-ts:1");
  EXPECT_EQ(TS.cmd(), (std::vector<std::string>{"typescript-language-server", "--stdio"}));
  EXPECT_EQ(RA.env(), (std::vector<std::string>{"CARGO_NET_OFFLINE=true", "CARGO_HOME=/tmp/cargo"}));
  EXPECT_TRUE(TS.env().empty());
  // The text is compared whole, so any edit to the Dockerfile has to be made here too. Its RUN
  // line ends by starting rust-analyzer, so an image in which the tool cannot run fails to build.
  EXPECT_EQ(RA.dockerfile(),
            "FROM rust:1.98\nRUN rustup component add rust-analyzer rust-src && rust-analyzer --version\n");
}

TEST(Catalogue, OptionsAreWrittenByteForByte) {
  // nlohmann's default object keeps its keys sorted, so the expected text lists them
  // alphabetically at each level, whatever order the options were set in.
  EXPECT_EQ(RA.init_options().dump(),
            R"({"cargo":{"autoreload":true,"buildScripts":{"enable":false}},"checkOnSave":false,)"
            R"("files":{"watcher":"client"},"procMacro":{"enable":false}})");
  EXPECT_EQ(TS.init_options().dump(), R"({"preferences":{"includeCompletionsForModuleExports":false},)"
                                      R"("tsserver":{"path":"/usr/local/lib/node_modules/typescript/lib"}})");
}

TEST(Catalogue, ViewAndConfigurationFiles) {
  // Each path carries four answers: whether it belongs to each server's view, and whether it
  // counts as configuration for it. The .rs ending matches in any case, but Cargo.TOML and
  // items.JSON match nothing. A tsconfig variant such as tsconfig.build.json is configuration,
  // while jsconfig.base.json is merely in the view, as schema.json is.
  struct Case {
    const char* path;
    bool rust_view, ts_view, rust_config, ts_config;
  } cases[] = {
      {"src/lib.rs", true, false, false, false},
      {"src/LIB.RS", true, false, false, false},
      {"crates/a/Cargo.toml", true, false, true, false},
      {"Cargo.lock", true, false, true, false},
      {"rust-toolchain.toml", true, false, true, false},
      {"rust-toolchain", false, false, false, false},
      {"Cargo.TOML", false, false, false, false},
      {"build.py", false, false, false, false},
      {"web/tsconfig.build.json", false, true, false, true},
      {"packages/ui/package.json", false, true, false, true},
      {"jsconfig.json", false, true, false, true},
      {"tsconfig.json", false, true, false, true},
      {"jsconfig.base.json", false, true, false, false},
      {"data/items.JSON", false, false, false, false},
      {"app/main.py", false, false, false, false},
      {"lib/util.mjs", false, true, false, false},
      {"types/index.d.ts", false, true, false, false},
      {"ui/Button.tsx", false, true, false, false},
      {"schema.json", false, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RA.in_view(c.path), c.rust_view) << c.path;
    EXPECT_EQ(TS.in_view(c.path), c.ts_view) << c.path;
    EXPECT_EQ(RA.is_config(c.path), c.rust_config) << c.path;
    EXPECT_EQ(TS.is_config(c.path), c.ts_config) << c.path;
  }
}

TEST(Catalogue, LanguageIds) {
  // The React ids depend on the exact case of the ending: App.jsx is javascriptreact, but App.JSX
  // falls back to plain javascript.
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {
      {"ui/Button.tsx", "typescriptreact"}, {"lib/a.cjs", "javascript"}, {"lib/App.jsx", "javascriptreact"},
      {"lib/App.JSX", "javascript"},        {"src/main.rs", "rust"},     {"src/a.ts", "typescript"}};
  for (const auto& c : cases) EXPECT_EQ(Server::language_id(c.path), c.id) << c.path;
}

TEST(ViewDigests, OrderFreeAndSensitiveToEveryPart) {
  using tarn_engine::semantics::DigestMap;
  // Both maps hold the same three entries, added in different orders, so equal digests show that
  // insertion order has no effect.
  DigestMap a{{"b.ts", "d2"}, {"a.ts", "d1"}, {"package.json", "d3"}};
  DigestMap b;
  b.emplace("package.json", "d3");
  b.emplace("a.ts", "d1");
  b.emplace("b.ts", "d2");
  EXPECT_EQ(tarn_engine::semantics::view_digest(a), tarn_engine::semantics::view_digest(b));
  // One source file's digest changes. That must alter the view digest but not the TypeScript
  // configuration digest, since a.ts is not a configuration file.
  DigestMap c = a;
  c["a.ts"] = "dx";
  EXPECT_NE(tarn_engine::semantics::view_digest(a), tarn_engine::semantics::view_digest(c));
  // Only configuration files count for the configuration digest.
  EXPECT_EQ(tarn_engine::semantics::config_digest(TS, a), tarn_engine::semantics::config_digest(TS, c));
  // None of these files configures rust-analyzer, so its configuration digest equals the digest of
  // an empty map.
  EXPECT_EQ(tarn_engine::semantics::config_digest(RA, a), tarn_engine::semantics::view_digest({}));
  EXPECT_EQ(tarn_engine::semantics::view_digest({}).size(), 64u);
}

TEST(ViewDigests, TextDropsEveryLeadingByteOrderMark) {
  // Both marks at the start go, but the one between x and y is content and stays.
  EXPECT_EQ(tarn_engine::semantics::text_of("\xEF\xBB\xBF\xEF\xBB\xBFx\xEF\xBB\xBFy"), "x\xEF\xBB\xBFy");
  // A lone 0xFF byte is not valid UTF-8 and becomes the replacement character U+FFFD.
  EXPECT_EQ(tarn_engine::semantics::text_of("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Identifiers, AtAPosition) {
  using tarn_engine::semantics::identifier_at;
  const std::string text = "let total = subtotal + 1;\n  é_x$2 () \n";
  EXPECT_EQ(identifier_at(text, 0, 4), std::optional<std::string>("total"));
  // "total" covers columns 4 to 8, so column 9 is the position right behind its last letter, and
  // it still finds the word.
  EXPECT_EQ(identifier_at(text, 0, 9), std::optional<std::string>("total"));  // just after it
  EXPECT_EQ(identifier_at(text, 1, 2), std::optional<std::string>("é_x$2"));
  EXPECT_EQ(identifier_at(text, 1, 8), std::nullopt);  // between "(" and ")"
  EXPECT_EQ(identifier_at(text, 9, 0), std::nullopt);
  // A column past the end of the line gives no identifier here, and neither does a line past the
  // end of the text, as above.
  EXPECT_EQ(identifier_at(text, 0, 99), std::nullopt);  // after the ";"
  using tarn_engine::semantics::word_matches;
  // Only whole words count: the matches inside "subtotal" and "total_x" are left out, and the one
  // in parentheses starts at column 24.
  EXPECT_EQ(word_matches("total subtotal total_x (total)", "total"), (std::vector<std::uint32_t>{0, 24}));
  // Columns count UTF-16 units. The emoji takes two, so the word starts at 2, not at 1
  // (characters) or 4 (bytes).
  EXPECT_EQ(word_matches("😀total", "total"), (std::vector<std::uint32_t>{2}));
  // The accented letter is part of the word, so "total" does not stand alone here.
  EXPECT_EQ(word_matches("étotal", "total"), (std::vector<std::uint32_t>{}));
}

TEST(Uris, AgainstPythonsUrllib) {
  const std::vector<std::string> paths = {"src/main.rs", "dir with space/a#b.ts", "é/ü.ts", "a%b/c?d.ts",
                                          "x~y/_z-.ts",  "we&ird+=,;/[x].ts",     "a\nb.ts"};
  tarn_test::TempDir dir;
  const auto in = dir.path() / "in.json";
  // The paths travel in a file, so their spaces, newline and other special characters never pass
  // through the shell. The unnamed stream closes at the end of this statement, which puts the data
  // on disk before Python opens the file.
  std::ofstream(in) << json(paths).dump();
  const std::string cmd =
      "python3 -c 'import json,sys,urllib.parse as u; p=json.load(open(sys.argv[1])); "
      "print(json.dumps([\"file:///workspace/\"+u.quote(x, safe=\"/\") for x in p]))' " +
      in.string();
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // A nonzero status means that Python failed, and its output must not be parsed as the expected
  // list.
  ASSERT_EQ(pclose(f), 0);
  const json want = json::parse(out);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(session::uri_of(paths[i]), want[i].get<std::string>()) << paths[i];
    // Decoding has to give back the original path, so the two functions are checked as inverses as
    // well as against Python.
    EXPECT_EQ(session::rel_of(session::uri_of(paths[i])), std::optional<std::string>(paths[i])) << paths[i];
  }
  EXPECT_EQ(session::uri_of("dir with space/a#b.ts"), "file:///workspace/dir%20with%20space/a%23b.ts");
  // None of these names a file inside the workspace: other folders, the root itself, a URI with a
  // host, another scheme, a broken escape, and bytes that are not UTF-8. The ".." parts are
  // refused when written as %2E%2E too, so the check has to see the decoded path.
  for (const char* none :
       {"file:///usr/lib/x.rs", "file:///workspace/", "file:///workspace", "file://host/workspace/a.rs",
        "http:///workspace/a.rs", "file:///workspace/%zz.rs", "file:///workspace/%FF.rs",
        "file:///workspace/../etc/passwd", "file:///workspace/a/%2E%2E/b.rs"})
    EXPECT_EQ(session::rel_of(none), std::nullopt) << none;
  // The form with a single slash and no host part is accepted as well.
  EXPECT_EQ(session::rel_of("file:/workspace/a.rs"), std::optional<std::string>("a.rs"));
}

}  // namespace
}  // namespace catalogue_test

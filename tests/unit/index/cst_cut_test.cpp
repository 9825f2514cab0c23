// Real files of every language cut off right inside a string, a comment or a
// template: the extraction always ends with a state, within its budget and
// one second more, and every symbol stays inside the bytes it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarn-engine/src/index/cst.hpp"
#include "tests/support/build_paths.hpp"

namespace cst_cut_test {
namespace {

namespace fs = std::filesystem;
using namespace tarn_engine::index::cst;
using Clock = std::chrono::steady_clock;

// Binary mode keeps the bytes as they are on disk, which matters because the cuts and the symbol
// spans are byte offsets. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where a cut leaves the parser inside an open construct of the language.
std::vector<std::string_view> openers(Lang lang) {
  switch (lang.value) {
    case Lang::Python:
      return {"\"\"\"", "'''", "\"", "'", "#", "f\"", "(", "["};
    case Lang::Rust:
      return {"r#\"", "\"", "/*", "//", "'", "{", "<"};
    // JavaScript, TypeScript and TSX share this list; a lone slash is in it because it can begin a
    // regular expression there.
    default:
      return {"`", "${", "\"", "'", "/*", "//", "/", "{", "<"};
  }
}

TEST(CstCut, RealFilesCutInsideOpenConstructsEndWithinBudget) {
  const fs::path src = tarn_test::source_dir();
  struct Source {
    Lang lang;
    fs::path path;
  };
  std::vector<Source> sources;
  // Collects files by path suffix, leaving out those of 512 KiB or more. A folder that is missing
  // sets the error code, which ends the loop at once and adds nothing, so optional folders need no
  // check of their own.
  auto add_all = [&](Lang lang, const fs::path& dir, std::string_view ext, std::size_t most) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().native().ends_with(ext) && it->file_size() < 512 * 1024)
        found.push_back(it->path());
    // Directory order is unspecified, so sorting before the cut to the wanted number makes the
    // choice repeatable.
    std::sort(found.begin(), found.end());
    if (found.size() > most) found.resize(most);
    for (auto& p : found) sources.push_back({lang, p});
  };
  add_all(Lang::JavaScript, src / "third_party/tree-sitter-javascript", "grammar.js", 1);
  add_all(Lang::JavaScript, src / "third_party/tree-sitter-typescript/common", ".js", 2);
  add_all(Lang::TypeScript, src / "third_party/blake3", ".d.ts", 3);
  add_all(Lang::Tsx, src / "third_party/blake3", ".d.ts", 3);
  add_all(Lang::Tsx, src / "third_party/tree-sitter-python/bindings/node", ".ts", 1);
  add_all(Lang::Rust, src / "third_party/blake3", ".rs", 4);
  add_all(Lang::Rust, src / "third_party/tree-sitter-rust/bindings/rust", ".rs", 2);
  add_all(Lang::Python, src / "third_party/blake3", ".py", 2);
  // The leading slash makes the suffix match the whole file name, not just its ending.
  add_all(Lang::Python, "/usr/lib/python3.11", "/textwrap.py", 1);
  add_all(Lang::Python, "/usr/lib/python3.11", "/string.py", 1);
  // TypeScript and TSX sources of our own fixtures, when there are some.
  add_all(Lang::TypeScript, src / "tests/fixtures", ".ts", 4);
  add_all(Lang::Tsx, src / "tests/fixtures", ".tsx", 4);
  // Without this check a language whose folders are missing would be skipped silently and the test
  // would still pass.
  for (Lang lang : {Lang::Rust, Lang::Python, Lang::JavaScript, Lang::TypeScript, Lang::Tsx})
    EXPECT_TRUE(std::any_of(sources.begin(), sources.end(), [&](const Source& s) { return s.lang == lang; }))
        << "no real file of " << lang.name();

  const auto budget = std::chrono::seconds(2);
  std::size_t cuts = 0;
  for (const Source& s : sources) {
    const std::string text = slurp(s.path);
    for (std::string_view opener : openers(s.lang)) {
      // Up to 6 places per opener, spread over the file.
      std::vector<std::size_t> at;
      // Each recorded place is the offset just after the opener, so the cut text ends with the
      // opener itself. The search moves on by one byte, so "///" yields two places for "//".
      for (std::size_t pos = text.find(opener); pos != std::string::npos; pos = text.find(opener, pos + 1))
        at.push_back(pos + opener.size());
      // With fewer than six places the division gives 0, and a step of 0 would never end the loop;
      // hence the minimum of 1.
      const std::size_t step = std::max<std::size_t>(1, at.size() / 6);
      for (std::size_t i = 0; i < at.size(); i += step) {
        const std::string_view cut(text.data(), at[i]);
        const auto t0 = Clock::now();
        // This variable hides the namespace alias fs for the rest of the loop body.
        const FileSymbols fs = extract(s.lang, cut, budget);
        const auto took = Clock::now() - t0;
        ++cuts;
        ASSERT_LT(took, budget + std::chrono::seconds(1)) << s.path << " cut at " << at[i];
        for (const Symbol& sym : fs.symbols) {
          // The bound is the length of the cut, not of the file.
          ASSERT_LE(sym.full.end_byte, cut.size()) << s.path << " cut at " << at[i];
          ASSERT_LE(sym.full.start_byte, sym.full.end_byte);
        }
        // Timed separately, since this call parses the text anew under its own budget; its result
        // does not matter here, only that it returns.
        const auto t1 = Clock::now();
        (void)syntax_errors(s.lang, cut, budget, 3);
        ASSERT_LT(Clock::now() - t1, budget + std::chrono::seconds(1)) << s.path << " cut at " << at[i];
      }
    }
  }
  // Guards against a run that found files but hardly any openers in them.
  EXPECT_GT(cuts, 200u);
}

}  // namespace
}  // namespace cst_cut_test

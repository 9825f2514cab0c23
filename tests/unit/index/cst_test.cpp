/*
 * Checks how source text becomes a list of symbols: a text goes in with a language and a time
 * budget, and a parse state, some counters and the symbols come out, each symbol pointing to its
 * parent by index in the same list. The golden tests print that list as short lines and cut the
 * spans back out of the text to compare them. Rows and columns are checked against a Python script
 * run as a separate process, so python3 has to be on the path. The remaining tests pin the limits
 * on size, depth and time, the syntax-error notes, and the node names against the grammars' own
 * node-types.json.
 */
#include "tarn-engine/src/index/cst.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarn_engine::index::cst;
using namespace std::chrono_literals;

namespace cst_test {
namespace {

constexpr auto BUDGET = std::chrono::seconds(2);

// kind qualified_name [name] per line: the shape of a file's symbols.
std::string shape(const FileSymbols& fs) {
  // Only what differs from the usual is printed: the short name when it is not the qualified one,
  // and the ordinal when it is not 0. Spans, docs and digests are left out and need checks of
  // their own.
  std::string out;
  for (const Symbol& s : fs.symbols) {
    out += fmt::format("{} {}", s.kind, s.qualified_name);
    if (s.name != s.qualified_name) out += fmt::format(" [{}]", s.name);
    // The ordinal tells apart symbols that share a qualified name: of two functions m::Two::new
    // the first has 0 and prints nothing, the second prints #1.
    if (s.ordinal) out += fmt::format(" #{}", s.ordinal);
    // The parent is tested for being present, not for being nonzero, so a child of the very first
    // symbol prints ^0.
    if (s.parent) out += fmt::format(" ^{}", *s.parent);
    out += "\n";
  }
  return out;
}

// The end byte is exclusive, so end minus start is the length; for "A = 1" that makes five bytes.
std::string cut_text(std::string_view text, const Span& s, std::uint32_t bom = 0) {
  return std::string(text.substr(s.start_byte - bom, s.end_byte - s.start_byte));
}

}  // namespace

TEST(Lang, FromPath) {
  struct Case {
    const char* path;
    std::optional<Lang> lang;
  } cases[] = {
      {"src/lib.RS", Lang::Rust},    {"types/index.d.ts", Lang::TypeScript},
      {"a.mts", Lang::TypeScript},   {"a.cts", Lang::TypeScript},
      {"ui/App.tsx", Lang::Tsx},     {"a.jsx", Lang::JavaScript},
      {"a.mjs", Lang::JavaScript},   {"a.cjs", Lang::JavaScript},
      {"stubs/x.pyi", Lang::Python}, {".py", Lang::Python},
      {"Makefile", std::nullopt},    {"a.tar.gz", std::nullopt},
      {"trailing.", std::nullopt},   {"dir.rs/README", std::nullopt},
      {"a.rsx", std::nullopt},       {"", std::nullopt},
  };
  // The extension is what follows the last dot of the last path part, compared without case and as
  // a whole. So "lib.RS" is Rust and "index.d.ts" is TypeScript, while "a.rsx" and "dir.rs/README"
  // are nothing, the latter because its dot belongs to the folder.
  for (const auto& c : cases) EXPECT_EQ(Lang::from_path(c.path), c.lang) << c.path;
  EXPECT_EQ(Lang(Lang::Tsx).name(), "tsx");
  // These strings are pinned in full, so a change of the reported grammar version has to be made
  // here too. TSX reports the TypeScript package.
  EXPECT_EQ(Lang(Lang::Rust).grammar_version(), "tree-sitter-rust 0.24.2");
  EXPECT_EQ(Lang(Lang::Tsx).grammar_version(), "tree-sitter-typescript 0.23.2");
  EXPECT_EQ(Lang(Lang::JavaScript).grammar_version(), "tree-sitter-javascript 0.25.0");
  EXPECT_EQ(Lang(Lang::Python).grammar_version(), "tree-sitter-python 0.25.0");
}

TEST(Extract, RustGolden) {
  const std::string text =
      "//! crate doc\n"                   // 0
      "use std::collections::HashMap;\n"  // 1
      "\n"                                // 2
      "/// A thing.\n"                    // 3
      "#[derive(Debug)]\n"                // 4
      "pub struct Foo { x: i32 }\n"       // 5
      "// detached\n"                     // 6
      "\n"                                // 7
      "fn top() {\n"                      // 8
      "    fn inner() {}\n"               // 9
      "}\n"                               // 10
      "mod m {\n"                         // 11
      "    pub trait Tr { fn req(&self); fn provided(&self) {} }\n"
      "    struct Bar<T>(T);\n"
      "    impl<T> Tr for Bar<T> {\n"
      "        fn req(&self) {}\n"
      "    }\n"
      "    impl Two { fn new() -> Self { Two } fn new() {} }\n"
      "}\n"
      "enum E { A, B }\n"
      "union U { a: u32 }\n"
      "type Alias = u8;\n"
      "const C: u8 = 1;\n"
      "static S: u8 = 2;\n"
      "macro_rules! mac { () => {} }\n";
  const FileSymbols fs = extract(Lang::Rust, text, BUDGET);
  EXPECT_EQ(fs.state, ParseState::ok);
  EXPECT_EQ(fs.error_nodes, 0u);
  EXPECT_FALSE(fs.depth_limited);
  // Symbols stand in source order with a parent before its children. A method in an impl block is
  // named after the type without its generics, as in m::Bar::req, but its parent index points to
  // the impl: ^9 is the line "impl Tr for Bar<T>", counting from 0.
  EXPECT_EQ(shape(fs),
            "import std::collections::HashMap\n"
            "struct Foo\n"
            "function top\n"
            "function top::inner [inner] ^2\n"
            "module m\n"
            "trait m::Tr [Tr] ^4\n"
            "method m::Tr::req [req] ^5\n"
            "method m::Tr::provided [provided] ^5\n"
            "struct m::Bar [Bar] ^4\n"
            "impl m::impl Tr for Bar<T> [impl Tr for Bar<T>] ^4\n"
            "method m::Bar::req [req] ^9\n"
            "impl m::impl Two [impl Two] ^4\n"
            "method m::Two::new [new] ^11\n"
            "method m::Two::new [new] #1 ^11\n"
            "enum E\n"
            "union U\n"
            "type_alias Alias\n"
            "const C\n"
            "static S\n"
            "macro mac\n");
  // The struct's doc is its comment and attribute, without the newline after them.
  const Symbol& foo = fs.symbols[1];
  // Asserted, not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(foo.doc);
  EXPECT_EQ(cut_text(text, *foo.doc), "/// A thing.\n#[derive(Debug)]");
  // The signature runs up to the body, with the space before the brace trimmed and the doc and
  // attribute left out.
  EXPECT_EQ(foo.signature, "pub struct Foo");
  ASSERT_TRUE(foo.body);
  EXPECT_EQ(cut_text(text, *foo.body), "{ x: i32 }");
  // The digest covers the bytes of the body alone, so editing the comment or the signature of an
  // item with a body does not change it.
  EXPECT_EQ(foo.body_digest, tarn_engine::util::digest_hex(std::string_view("{ x: i32 }")));
  // A blank line ends the scan; so does a "//!" comment.
  EXPECT_FALSE(fs.symbols[2].doc);
  EXPECT_FALSE(fs.symbols[0].doc);
  // The import's name node is its argument; an impl's is its type.
  EXPECT_EQ(cut_text(text, *fs.symbols[0].name_span), "std::collections::HashMap");
  // Unlike the method names, the span keeps the generics, and it marks the type after "for", not
  // the trait.
  EXPECT_EQ(cut_text(text, *fs.symbols[9].name_span), "Bar<T>");
  // A signature item has no body: its digest is over the whole item.
  const Symbol& req = fs.symbols[6];
  EXPECT_FALSE(req.body);
  EXPECT_EQ(req.signature, "fn req(&self);");
  EXPECT_EQ(req.body_digest, tarn_engine::util::digest_hex(std::string_view("fn req(&self);")));
  // The same method with a body loses the part from the brace on, so no semicolon appears here,
  // while the trait's bare declaration keeps its own.
  EXPECT_EQ(fs.symbols[10].signature, "fn req(&self)");
  // Rows and columns count from 0: "mod m" is row 11, the trait 12, Bar 13, the impl 14, and the
  // method row 15 after eight spaces.
  EXPECT_EQ(fs.symbols[10].full.start_row, 15u);
  EXPECT_EQ(fs.symbols[10].full.start_col, 8u);
}

TEST(Extract, PythonGolden) {
  const std::string text =
      "import os, sys\n"
      "from collections import OrderedDict\n"
      "# about the decorated function\n"
      "@decorator\n"
      "@other(1)\n"
      "def decorated(a, b):\n"
      "    \"\"\"Doc string.\"\"\"\n"
      "    return a\n"
      "\n"
      "class K(Base):\n"
      "    \"\"\"Class doc.\"\"\"\n"
      "    def m(self):\n"
      "        def inner():\n"
      "            pass\n"
      "    def m(self): pass\n";
  const FileSymbols fs = extract(Lang::Python, text, BUDGET);
  EXPECT_EQ(fs.state, ParseState::ok);
  // Python names are joined with dots. A def directly inside a class is a method, but one inside
  // that method is a function again. An import line makes one symbol however many modules it
  // names, and a from-import is named after the module alone.
  EXPECT_EQ(shape(fs),
            "import os, sys\n"
            "import collections\n"
            "function decorated\n"
            "class K\n"
            "method K.m [m] ^3\n"
            "function K.m.inner [inner] ^4\n"
            "method K.m [m] #1 ^3\n");
  const Symbol& dec = fs.symbols[2];
  // The full span starts at the first decorator, the signature at the definition.
  EXPECT_EQ(cut_text(text, dec.full).substr(0, 10), "@decorator");
  // Rows 0 and 1 are the imports, 2 the comment, 3 and 4 the decorators and 5 the def, so the full
  // span begins two rows before the signature and does not take in the comment.
  EXPECT_EQ(dec.full.start_row, 3u);
  EXPECT_EQ(dec.sig.start_row, 5u);
  EXPECT_EQ(dec.signature, "def decorated(a, b):");
  // In Python the doc is the string at the head of the body; the comment above the decorators is
  // not used when there is one.
  ASSERT_TRUE(dec.doc);
  EXPECT_EQ(cut_text(text, *dec.doc), "\"\"\"Doc string.\"\"\"");
  EXPECT_EQ(cut_text(text, *fs.symbols[3].doc), "\"\"\"Class doc.\"\"\"");
  // The first m begins with a nested def, not a string, so it has no doc and does not inherit that
  // of its class.
  EXPECT_FALSE(fs.symbols[4].doc);
  // The name of this symbol is "os, sys", yet its name span marks just the first module.
  EXPECT_EQ(cut_text(text, *fs.symbols[0].name_span), "os");
}

TEST(Extract, TypeScriptGolden) {
  const std::string text =
      "import { a } from \"./mod\";\n"
      "// leading\n"
      "export function exported(x: number): number { return x; }\n"
      "const A = 1, B = 2;\n"
      "const arrow = (x) => { return x; };\n"
      "function outer() { const plain = 1; const f = () => 0; }\n"
      "export default class { method() {} }\n"
      "interface I { m(): void; }\n"
      "namespace NS { export const v = 1; }\n"
      "enum Color { Red }\n"
      "type T = string;\n"
      "abstract class Abs { abstract am(): void; field = () => 1; plain = 2; }\n"
      "declare function sig(x: number): void;\n"
      "export const wrapped = function () {};\n";
  const FileSymbols fs = extract(Lang::TypeScript, text, BUDGET);
  EXPECT_EQ(fs.state, ParseState::ok);
  // Plain constants count at the top level and in a namespace, but not inside a function: plain in
  // outer is missing while f, which holds a function, is listed. Class fields follow a similar
  // rule, so field becomes a method and plain does not. The method of the nameless default class
  // has neither parent nor prefix.
  EXPECT_EQ(shape(fs),
            "import ./mod\n"
            "function exported\n"
            "variable A\n"
            "variable B\n"
            "function arrow\n"
            "function outer\n"
            "function outer.f [f] ^5\n"
            // An anonymous default class is a class expression, no declaration.
            "method method\n"
            "interface I\n"
            "method I.m [m] ^8\n"
            "namespace NS\n"
            "variable NS.v [v] ^10\n"
            "enum Color\n"
            "type_alias T\n"
            "class Abs\n"
            "method Abs.am [am] ^14\n"
            "method Abs.field [field] ^14\n"
            "function sig\n"
            "function wrapped\n");
  // An exported function covers the export keyword; its doc is the comment above the export.
  EXPECT_EQ(cut_text(text, fs.symbols[1].full).substr(0, 15), "export function");
  // The signature span begins at the declaration itself, so the export keyword is part of the full
  // span only.
  EXPECT_EQ(cut_text(text, fs.symbols[1].sig).substr(0, 8), "function");
  EXPECT_EQ(cut_text(text, *fs.symbols[1].doc), "// leading");
  // Two constants of one declaration: each full span is its declarator.
  EXPECT_EQ(cut_text(text, fs.symbols[2].full), "A = 1");
  // Taking the whole statement for both would give A and B the same span and make them impossible
  // to tell apart by position.
  EXPECT_EQ(cut_text(text, fs.symbols[3].full), "B = 2");
  // A lone arrow-function constant: the whole declaration, the arrow function's body.
  EXPECT_EQ(cut_text(text, fs.symbols[4].full), "const arrow = (x) => { return x; };");
  EXPECT_EQ(cut_text(text, *fs.symbols[4].body), "{ return x; }");
  // The signature begins at the declarator, so "const" is missing from it, and it stops before the
  // body, just after the arrow.
  EXPECT_EQ(fs.symbols[4].signature, "arrow = (x) =>");
  // An exported declaration: the export statement is the outer node.
  EXPECT_EQ(cut_text(text, fs.symbols.back().full), "export const wrapped = function () {};");
  // The span covers the string with its quotes, whereas the symbol's name is the path without
  // them.
  EXPECT_EQ(cut_text(text, *fs.symbols[0].name_span), "\"./mod\"");
}

TEST(Extract, TsxAndJavaScript) {
  const std::string tsx = "export const App = () => <div>{\"x\"}</div>;\nfunction* gen() {}\n";
  const FileSymbols t = extract(Lang::Tsx, tsx, BUDGET);
  EXPECT_EQ(t.state, ParseState::ok);
  // A generator is listed as an ordinary function, and a constant holding an arrow function takes
  // the function kind as well.
  EXPECT_EQ(shape(t), "function App\nfunction gen\n");
  EXPECT_EQ(cut_text(tsx, t.symbols[0].full), "export const App = () => <div>{\"x\"}</div>;");
  // An expression body is the arrow function's body all the same.
  EXPECT_EQ(cut_text(tsx, *t.symbols[0].body), "<div>{\"x\"}</div>");
  const std::string js =
      "class C {\n"
      "  f = function () {};\n"
      "  #g = () => {};\n"
      "  static m() {}\n"
      "  n = 1;\n"
      "}\n"
      "var one = 1;\n"
      "export default function () {}\n"
      "import './side-effect.js';\n";
  const FileSymbols j = extract(Lang::JavaScript, js, BUDGET);
  EXPECT_EQ(j.state, ParseState::ok);
  // Fields that hold a function become methods whether written with function or an arrow, and a
  // private one keeps the # in its name. The field n holds a number and is left out, while var at
  // the top level counts as a variable.
  EXPECT_EQ(shape(j),
            "class C\n"
            "method C.f [f] ^0\n"
            "method C.#g [#g] ^0\n"
            "method C.m [m] ^0\n"
            "variable one\n"
            // An anonymous default function is a function expression, no declaration.
            "import ./side-effect.js\n");
}

namespace {

// Python's reading of positions: for each byte offset of the file, the row
// (split at "\n") and the UTF-16 column, as "row:col" lines.
std::vector<std::string> python_positions(const std::string& bytes,
                                          const std::vector<std::uint32_t>& offsets) {
  // The bytes and the offsets travel through files, so quotes, line ends and non-ASCII characters
  // in the text never meet the shell.
  tarn_test::TempDir dir("cst-pos");
  tarn_test::write_file(dir / "file", bytes);
  std::string list;
  for (auto o : offsets) list += std::to_string(o) + " ";
  tarn_test::write_file(dir / "offsets", list);
  // The script takes the bytes before an offset, counts the newlines for the row and keeps what
  // follows the last one. Encoding that as UTF-16 and halving the length gives the column, so an
  // emoji of four UTF-8 bytes counts as two columns. On row 0 a byte order mark is dropped first,
  // as it takes up no column.
  const std::string script =
      "import sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "for o in map(int, open(sys.argv[2]).read().split()):\n"
      "    head = data[:o]\n"
      "    row = head.count(b'\\n')\n"
      "    line = head[head.rfind(b'\\n') + 1:]\n"
      "    if row == 0 and data.startswith(b'\\xef\\xbb\\xbf'): line = line[3:]\n"
      "    print(f\"{row}:{len(line.decode('utf-8').encode('utf-16-le')) // 2}\")\n";
  tarn_test::write_file(dir / "pos.py", script);
  const std::string cmd = fmt::format("python3 {} {} {}", (dir / "pos.py").string(), (dir / "file").string(),
                                      (dir / "offsets").string());
  // If the process cannot be started or python3 is missing, the result is an empty list; the
  // caller's comparison then fails instead of crashing.
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char line[128];
  while (p && fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p) pclose(p);
  return out;
}

// Every span start and end of every symbol, against Python's counts.
void expect_python_columns(Lang lang, const std::string& bytes) {
  const FileSymbols fs = extract(lang, bytes, BUDGET);
  // With no symbols both lists would be empty and compare equal, so an extraction that found
  // nothing must fail here. A failed assertion returns from this helper only; the calling test
  // goes on.
  ASSERT_FALSE(fs.symbols.empty());
  std::vector<std::uint32_t> offsets;
  std::vector<std::string> ours;
  // Offsets and printed positions are appended in the same order, so entry i of one list always
  // belongs to entry i of the other.
  auto add = [&](const Span& s) {
    offsets.push_back(s.start_byte);
    ours.push_back(fmt::format("{}:{}", s.start_row, s.start_col));
    offsets.push_back(s.end_byte);
    ours.push_back(fmt::format("{}:{}", s.end_row, s.end_col));
  };
  for (const Symbol& s : fs.symbols) {
    add(s.full);
    add(s.sig);
    if (s.name_span) add(*s.name_span);
    if (s.body) add(*s.body);
  }
  EXPECT_EQ(python_positions(bytes, offsets), ours);
}

}  // namespace

TEST(Extract, ColumnsAreUtf16AndBytesCountTheByteOrderMark) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string body = "def f(a=\"" + astral +
                           "\xC3\xA9\"): pass\r\n"
                           "x = '" +
                           astral + astral +
                           "'; y = 1\r\n"
                           "class C:\r\n"
                           "    def g(self, s=\"\xE2\x82\xAC" +
                           astral + "\"): return s\r\n";
  expect_python_columns(Lang::Python, body);
  // The mark shifts the byte offsets by three but must leave the columns as they were.
  expect_python_columns(Lang::Python, "\xEF\xBB\xBF" + body);
  // Long lines: columns counted past many checkpoints.
  std::string wide = "const s = \"";
  // Each round adds 8 bytes but only 5 columns: two for the emoji, two for the letters and one for
  // the accented e. After 400 rounds the function "after" starts at byte 3214 and column 2014, so
  // a mix-up of the two units shows clearly. The function on the next line checks that the column
  // starts again from 0.
  for (int i = 0; i < 400; ++i) wide += astral + "ab\xC3\xA9";
  wide += "\"; function after() { return 1; }\nfunction next() {}\n";
  expect_python_columns(Lang::JavaScript, wide);

  const FileSymbols plain = extract(Lang::Python, body, BUDGET);
  const FileSymbols marked = extract(Lang::Python, "\xEF\xBB\xBF" + body, BUDGET);
  // The loop below indexes both lists with one counter, so their sizes must agree first.
  ASSERT_EQ(plain.symbols.size(), marked.symbols.size());
  for (std::size_t i = 0; i < plain.symbols.size(); ++i) {
    const Span a = plain.symbols[i].full, b = marked.symbols[i].full;
    EXPECT_EQ(b.start_byte, a.start_byte + 3);
    EXPECT_EQ(b.end_byte, a.end_byte + 3);
    EXPECT_EQ(std::tie(b.start_row, b.start_col, b.end_row, b.end_col),
              std::tie(a.start_row, a.start_col, a.end_row, a.end_col));
    EXPECT_EQ(plain.symbols[i].body_digest, marked.symbols[i].body_digest);
  }
  // "\r" is one column: the first definition ends before it.
  EXPECT_EQ(plain.symbols[0].full.end_row, 0u);
  // Nine columns up to the opening quote, two for the emoji, one for the accented letter and eight
  // for the rest of the line make 20; in bytes it would be 23.
  EXPECT_EQ(plain.symbols[0].full.end_col, 20u);
}

TEST(Extract, LimitsAndStates) {
  // Exactly 1 MiB is parsed; one more byte is not.
  std::string big = "def f(): pass\n";
  // Padding with spaces and ending in a newline brings the file to the exact limit without adding
  // a symbol or a syntax error.
  big.resize(MAX_FILE_BYTES, ' ');
  big.back() = '\n';
  // A full-size file gets a longer budget, so that a slow machine does not turn this check of the
  // size limit into a timeout.
  FileSymbols at = extract(Lang::Python, big, std::chrono::seconds(20));
  EXPECT_EQ(at.state, ParseState::ok);
  EXPECT_EQ(shape(at), "function f\n");
  big.push_back('\n');
  FileSymbols over = extract(Lang::Python, big, BUDGET);
  EXPECT_EQ(over.state, ParseState::too_large);
  EXPECT_TRUE(over.symbols.empty());

  // The length is passed explicitly: ten bytes of valid Rust and two that are not UTF-8. Although
  // the function comes first, nothing of it is kept, because bad bytes reject the whole file.
  const FileSymbols bad = extract(Lang::Rust, std::string("fn a() {}\n\xFF\xFE", 12), BUDGET);
  EXPECT_EQ(bad.state, ParseState::not_utf8);
  EXPECT_TRUE(bad.symbols.empty());
  EXPECT_EQ(bad.error_nodes, 0u);
  // A lone mark of two bytes is not skipped and is not UTF-8.
  EXPECT_EQ(extract(Lang::Rust, std::string("\xEF\xBB"), BUDGET).state, ParseState::not_utf8);

  // Syntax errors, by contrast, do not empty the list. Only the function before the error is
  // pinned by name, as what is recovered after it is up to the parser.
  const FileSymbols broken = extract(Lang::Rust, "fn ok() {}\nfn broken( {\nstruct After;\n", BUDGET);
  EXPECT_EQ(broken.state, ParseState::syntax_errors);
  EXPECT_GT(broken.error_nodes, 0u);
  EXPECT_FALSE(broken.symbols.empty());
  EXPECT_EQ(broken.symbols[0].name, "ok");
}

// Nesting beyond the limit is no error: the state stays ok and only the flag is set. The function
// after the brackets is still found, so the walk gives up the deep branch and continues with what
// follows it. The limit's exact value is not pinned.
TEST(Extract, DepthLimit) {
  std::string deep = "x = ";
  for (int i = 0; i < 600; ++i) deep += "[";
  for (int i = 0; i < 600; ++i) deep += "]";
  deep += "\ndef after(): pass\n";
  const FileSymbols fs = extract(Lang::Python, deep, BUDGET);
  EXPECT_EQ(fs.state, ParseState::ok);
  EXPECT_TRUE(fs.depth_limited);
  EXPECT_EQ(shape(fs), "function after\n");
  EXPECT_FALSE(extract(Lang::Python, "def shallow(): pass\n", BUDGET).depth_limited);
}

TEST(Extract, LongHeadIsCutOnACharacterBoundary) {
  std::string params;
  // Each round adds ten bytes, two of them the accented letter, until the head is well over the
  // limit. The literal is split in two because the letter "a" is a hex digit and would otherwise
  // be read as part of the escape before it.
  while (params.size() < 2500)
    params +=
        "\xC3\xA9"
        "a: int, ";
  const std::string text = "def long(" + params + "): pass\n";
  const FileSymbols fs = extract(Lang::Python, text, BUDGET);
  ASSERT_EQ(fs.symbols.size(), 1u);
  const Symbol& s = fs.symbols[0];
  EXPECT_LE(s.signature.size(), 2000u);
  // A UTF-8 character has at most four bytes, so moving back to a boundary costs at most three of
  // the 2000.
  EXPECT_GE(s.signature.size(), 1997u);
  EXPECT_TRUE(tarn_domain::json::valid_utf8(s.signature));
  // Only the signature text is shortened; its span still reaches to the colon at the end of the
  // head.
  EXPECT_EQ(s.sig.end_byte, text.find(": pass") + 1);
  // The limit is 200 bytes. After 199 letters the two-byte character would end at 201 and is
  // dropped whole; after 198 it ends at exactly 200 and stays.
  EXPECT_EQ(clip(std::string(199, 'a') + "\xC3\xA9"), std::string(199, 'a'));
  EXPECT_EQ(clip(std::string(198, 'a') + "\xC3\xA9"), std::string(198, 'a') + "\xC3\xA9");
}

namespace {
// Runs out of time at the first question asked in the given stage.
struct StageClock : detail::TestClock {
  detail::Phase stop;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  explicit StageClock(detail::Phase p) : stop(p) {}
  bool started = false;
  // The first question sets the start of the budget and must get the plain time whatever the
  // phase; with the later time as the start, the hour would never count as elapsed. After that the
  // clock stands still except in the chosen phase, where it jumps an hour ahead.
  std::chrono::steady_clock::time_point now(detail::Phase phase) override {
    if (!started) {  // the start of the clock
      started = true;
      return t0;
    }
    return phase == stop ? t0 + std::chrono::hours(1) : t0;
  }
};
}  // namespace

TEST(Extract, TimeoutsDiscardEverything) {
  // The open bracket is a syntax error, so a count of 0 below shows that error nodes are discarded
  // along with the symbols.
  const std::string text = "def a(): pass\nclass B:\n    def c(self): [\n";
  // Each phase asks the clock for itself, so one run per phase shows that none of them lets a
  // partial result through.
  for (auto phase : {detail::Phase::parse, detail::Phase::walk, detail::Phase::number}) {
    StageClock clock(phase);
    const FileSymbols fs = detail::extract(Lang::Python, text, std::chrono::seconds(2), &clock);
    EXPECT_EQ(fs.state, ParseState::timeout) << static_cast<int>(phase);
    EXPECT_TRUE(fs.symbols.empty());
    EXPECT_EQ(fs.error_nodes, 0u);
    EXPECT_FALSE(fs.depth_limited);
  }
  // A real parse cancelled by its budget: a megabyte of nesting in 1 ms.
  std::string heavy;
  while (heavy.size() < 1'000'000) heavy += "function f() { if (a) { b(c, [d, {e: 1}]); } }\n";
  // The text stops growing just past a million bytes, which is still under the 1 MiB limit, so the
  // outcome is a timeout and not too_large. This part uses the real clock.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(extract(Lang::JavaScript, heavy, std::chrono::milliseconds(1)).state, ParseState::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(SyntaxErrors, CountsAndNotes) {
  const std::string good = "fn a() {}\n";
  auto none = syntax_errors(Lang::Rust, good, BUDGET, 3);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0u);
  EXPECT_TRUE(none->notes.empty());

  const std::string bad =
      "def a(:\n"
      "    pass\n"
      "x = )\n"
      "y = 1\n"
      "z = )\n"
      "w = 2\n"
      "v = )\n"
      "u = 3\n";
  // A limit of 0 asks for the count alone. The limit applies to the notes and never to the total,
  // which is why the run with three notes must report the same number.
  auto counted = syntax_errors(Lang::Python, bad, BUDGET, 0);
  ASSERT_TRUE(counted);
  EXPECT_GT(counted->total, 3u);
  EXPECT_TRUE(counted->notes.empty());
  auto noted = syntax_errors(Lang::Python, bad, BUDGET, 3);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->total, counted->total);
  ASSERT_EQ(noted->notes.size(), 3u);
  // Notes come in line order, and two of them may share a line.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_LE(noted->notes[i - 1].line, noted->notes[i].line);
  // Lines in notes count from 1, unlike the rows of the spans, which count from 0.
  EXPECT_EQ(noted->notes[0].line, 1u);
  EXPECT_EQ(noted->notes[0].excerpt, "def a(:");

  // A text that cannot be judged gives no result at all, so a caller cannot mistake it for one
  // with zero errors. The three cases are bytes that are not UTF-8, a text one byte over the size
  // limit, and a budget that runs out; the last text is well under the limit, so only the time can
  // stop it.
  EXPECT_FALSE(syntax_errors(Lang::Python, std::string("\xFF"), BUDGET, 3));
  EXPECT_FALSE(syntax_errors(Lang::Python, std::string(MAX_FILE_BYTES + 1, ' '), BUDGET, 3));
  EXPECT_FALSE(syntax_errors(Lang::Python, std::string(200'000, '('), std::chrono::nanoseconds(1), 3));
}

// A kind or field that a grammar does not have can never match a node, so a misspelt or renamed
// entry would lose symbols without any error. This test turns that into a failure.
TEST(Grammars, TablesNameOnlyKindsAndFieldsOfTheGrammars) {
  struct Grammar {
    Lang lang;
    std::vector<std::string> files;
  } grammars[] = {
      {Lang::Rust, {"tree-sitter-rust/src"}},
      {Lang::Python, {"tree-sitter-python/src"}},
      {Lang::TypeScript,
       {"tree-sitter-typescript/typescript/src", "tree-sitter-typescript/tsx/src",
        "tree-sitter-javascript/src"}},
  };
  // Names are gathered over all files of a row, so an entry for the script languages needs to
  // exist in just one of the three grammars.
  for (const auto& g : grammars) {
    std::set<std::string> kinds;
    std::set<std::pair<std::string, std::string>> fields;
    for (const auto& dir : g.files) {
      std::ifstream in(tarn_test::source_dir() / "third_party" / dir / "node-types.json");
      ASSERT_TRUE(in) << dir;
      const auto types = nlohmann::json::parse(in);
      for (const auto& t : types) {
        // Unnamed nodes are left out, so a table entry that matches only such a token is reported
        // as unknown.
        if (!t.value("named", false)) continue;
        const std::string kind = t["type"];
        kinds.insert(kind);
        if (t.contains("fields"))
          for (const auto& [name, _] : t["fields"].items()) fields.emplace(kind, name);
      }
    }
    const GrammarNames used = names_used(g.lang);
    for (std::string_view kind : used.kinds) {
      // "function" is the value kind of older script grammars; none of ours has it.
      if (kind == "function") continue;
      EXPECT_TRUE(kinds.contains(std::string(kind))) << g.lang.name() << ": kind " << kind;
    }
    // Fields are checked together with their kind: a field name that exists on another kind only
    // is still a failure.
    for (auto [kind, field] : used.fields)
      EXPECT_TRUE(fields.contains({std::string(kind), std::string(field)}))
          << g.lang.name() << ": " << kind << "." << field;
  }
}
}  // namespace cst_test

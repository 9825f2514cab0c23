/*
 * Turns one source file into a flat list of symbols by parsing it with tree-sitter and walking the
 * tree. Path: extract checks the size, strips a byte order mark and validates UTF-8, parse builds
 * the tree, Walker visits it in pre-order, and a last loop numbers symbols that share kind and
 * qualified name. In the walker, a classify function for the language decides whether a node is a
 * definition (a Def) and build turns that into a Symbol, with Lines giving rows and columns. One
 * Deadline spans all stages, and running out yields an empty result in state timeout, not a
 * partial list. TSNode values and string views borrow from the tree and the text, so both must
 * outlive the walk. syntax_errors is a separate pass over a tree of its own.
 */
#include "tarn-engine/src/index/cst.hpp"

#include <fmt/format.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

extern "C" {
// Entry points of the generated grammars, declared by hand with C linkage so that the names match
// the C symbols at link time.
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
}

namespace tarn_engine::index::cst {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the recursion of visit and walk_children, and so the stack. The root has depth 0; a node
// at depth 401 is skipped with its subtree and depth_limited is set, while the rest of the file is
// still walked.
constexpr std::uint32_t MAX_DEPTH = 400;
// In bytes, applied to the signature text; the sig span still covers the whole head.
constexpr std::size_t MAX_SIGNATURE = 2000;
constexpr std::size_t MAX_NAME = 200;
// A new checkpoint is made at the first character that starts 256 or more bytes after the last
// one, which bounds how far pos has to count.
constexpr std::size_t CHECKPOINT_GAP = 255;
// Counted in characters, not bytes, unlike the limits above.
constexpr std::size_t EXCERPT_CHARS = 120;

// Node kinds and fields, named once: the classification and names_used read the same texts.
namespace k {
// Rust
constexpr std::string_view mod_item = "mod_item", struct_item = "struct_item", enum_item = "enum_item",
                           union_item = "union_item", trait_item = "trait_item", impl_item = "impl_item",
                           function_item = "function_item",
                           function_signature_item = "function_signature_item", type_item = "type_item",
                           const_item = "const_item", static_item = "static_item",
                           macro_definition = "macro_definition", use_declaration = "use_declaration",
                           generic_type = "generic_type", line_comment = "line_comment",
                           block_comment = "block_comment", attribute_item = "attribute_item";
// Python
constexpr std::string_view class_definition = "class_definition", function_definition = "function_definition",
                           import_statement = "import_statement",
                           import_from_statement = "import_from_statement",
                           decorated_definition = "decorated_definition",
                           expression_statement = "expression_statement", string = "string",
                           decorator = "decorator", comment = "comment";
// TypeScript, TSX, JavaScript
constexpr std::string_view module = "module", internal_module = "internal_module",
                           class_declaration = "class_declaration",
                           abstract_class_declaration = "abstract_class_declaration",
                           function_declaration = "function_declaration",
                           generator_function_declaration = "generator_function_declaration",
                           method_definition = "method_definition", method_signature = "method_signature",
                           abstract_method_signature = "abstract_method_signature",
                           function_signature = "function_signature", enum_declaration = "enum_declaration",
                           interface_declaration = "interface_declaration",
                           type_alias_declaration = "type_alias_declaration",
                           public_field_definition = "public_field_definition",
                           field_definition = "field_definition", variable_declarator = "variable_declarator",
                           export_statement = "export_statement", lexical_declaration = "lexical_declaration",
                           variable_declaration = "variable_declaration", identifier = "identifier",
                           function = "function", arrow_function = "arrow_function",
                           generator_function = "generator_function",
                           function_expression = "function_expression";
}  // namespace k

namespace f {
constexpr std::string_view name = "name", body = "body", type = "type", trait = "trait",
                           argument = "argument", module_name = "module_name", value = "value",
                           property = "property", source = "source";
}

// Reinterprets the bytes without a copy, so the view is valid as long as the caller's buffer is.
std::string_view as_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut(std::string_view text, std::size_t limit) {
  // Past this test text[limit] exists, so the loop below may read it.
  if (text.size() <= limit) return text;
  // Steps back while the first byte left out is a continuation byte. For the bytes 61 C3 A9 and
  // limit 2, the byte at 2 is A9, so end drops to 1, where C3 starts a character, and the result
  // is the single byte 61.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a language is added.
const TSLanguage* grammar(Lang lang) {
  switch (lang.value) {
    case Lang::Rust:
      return tree_sitter_rust();
    case Lang::TypeScript:
      return tree_sitter_typescript();
    case Lang::Tsx:
      return tree_sitter_tsx();
    case Lang::JavaScript:
      return tree_sitter_javascript();
    case Lang::Python:
      return tree_sitter_python();
  }
  // Reached when the value is none of the enumerators.
  throw Panic("unknown language");
}

// Lets unique_ptr free the parser through the C API, also when an exception leaves the scope.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
// The tree owns the nodes: a TSNode must not be used after this has run.
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// A time budget counted from start, read from the test clock when there is one. The elapsed time
// is compared with the budget, rather than now with start + budget, so a very large budget cannot
// overflow the time point.
struct Deadline {
  Clock::time_point start;
  std::chrono::nanoseconds budget;
  detail::TestClock* clock = nullptr;
  Clock::time_point now(detail::Phase phase) const { return clock ? clock->now(phase) : Clock::now(); }
  // Strictly greater, while reached also holds at equality. With a budget of zero and no time
  // passed, exceeded is false and the parse may go on, but reached is true and the result becomes
  // a timeout.
  bool exceeded() const { return now(detail::Phase::parse) - start > budget; }
  bool reached(detail::Phase phase) const { return now(phase) - start >= budget; }
};

// Parses `text` and gives no tree when the deadline cancelled the parse.
TreePtr parse(Lang lang, std::string_view text, const Deadline& deadline) {
  // One parser per language and thread, kept: making one allocates its stacks
  // and lexer anew, a good share of a small file's parse.
  thread_local std::array<ParserPtr, 5> parsers;
  // The language value is the index, so the array's size must keep up with the number of
  // languages; at() throws for a value beyond it.
  ParserPtr& parser = parsers.at(lang.value);
  if (!parser) {
    parser.reset(ts_parser_new());
    // The grammars are built into the program: a refusal is a build fault.
    if (!ts_parser_set_language(parser.get(), grammar(lang)))
      throw Panic(fmt::format("the {} grammar does not fit the tree-sitter runtime", lang.name()));
  }
  // A parse the deadline halted keeps its state for a resumption that never comes.
  ts_parser_reset(parser.get());
  // Carries the text through the C callback's void pointer. It lives in this stack frame, which is
  // long enough because the parse runs to its end or its halt inside this call.
  struct Input {
    std::string_view text;
  } input{text};
  TSInput ts_input{};
  ts_input.payload = &input;
  // Hands over everything from `byte` to the end in one piece, without a copy. It has no captures,
  // so that it converts to a plain function pointer.
  ts_input.read = [](void* payload, std::uint32_t byte, TSPoint, std::uint32_t* read) -> const char* {
    const auto* in = static_cast<Input*>(payload);
    // Zero bytes read is how tree-sitter learns that the input has ended.
    if (byte >= in->text.size()) {
      *read = 0;
      return "";
    }
    *read = static_cast<std::uint32_t>(in->text.size() - byte);
    return in->text.data() + byte;
  };
  ts_input.encoding = TSInputEncodingUTF8;
  TSParseOptions options{};
  // The payload field is a plain void pointer, hence the cast; the callback turns it back into a
  // const Deadline and changes nothing in it.
  options.payload = const_cast<Deadline*>(&deadline);
  // tree-sitter calls this from time to time during the parse; returning true halts it, and the
  // parse then returns null.
  options.progress_callback = [](TSParseState* state) {
    return static_cast<const Deadline*>(state->payload)->exceeded();
  };
  // The null argument is the old tree: each parse starts from scratch, not as an incremental edit.
  return TreePtr(ts_parser_parse_with_options(parser.get(), nullptr, ts_input, options));
}

// The view points at the grammar's static name table, so it stays valid after the tree is gone.
std::string_view kind_of(TSNode n) { return ts_node_type(n); }

// Gives a null node when `n` has no such field; callers test it with ts_node_is_null or pass it
// through opt.
TSNode field(TSNode n, std::string_view name) {
  return ts_node_child_by_field_name(n, name.data(), static_cast<std::uint32_t>(name.size()));
}

// Position lookup: rows by line starts, UTF-16 columns from the nearest
// checkpoint (one at least every 256 bytes).
struct Lines {
  // Byte offsets in rising order. The leading 0 means that the upper_bound in pos has an entry
  // before it for any offset.
  std::vector<std::uint32_t> line_starts{0};
  // Pairs of byte offset and UTF-16 column at that offset. The entry {0, 0} makes back() and the
  // search in pos valid for an empty text too.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> checkpoints{{0, 0}};
  std::string_view text;

  // One pass over the text, which must already be valid UTF-8: the length of each character is
  // taken from its lead byte alone. The text is kept as a view, since units reads it again later.
  explicit Lines(std::string_view t) : text(t) {
    std::uint32_t col = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      // Recorded before the character at i is added, so col is the column at which that character
      // starts.
      if (i > checkpoints.back().first + CHECKPOINT_GAP)
        checkpoints.emplace_back(static_cast<std::uint32_t>(i), col);
      const auto c = static_cast<unsigned char>(text[i]);
      // Lead bytes below 80 (hex) stand for one byte, below E0 for two, below F0 for three, and
      // the rest for four.
      const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (c == '\n') {
        line_starts.push_back(static_cast<std::uint32_t>(i + 1));
        col = 0;
      } else {
        // A four-byte character lies outside the basic plane and takes two UTF-16 units, a
        // surrogate pair; the shorter ones take one.
        col += len == 4 ? 2 : 1;
      }
      i += len;
    }
  }

  // UTF-16 units between two byte offsets, both of which must be on character boundaries. A
  // one-byte, a four-byte and a two-byte character in a row are 7 bytes and give 1 + 2 + 1 = 4
  // units.
  std::uint32_t units(std::size_t from, std::size_t to) const {
    std::uint32_t n = 0;
    for (std::size_t i = from; i < to;) {
      const auto c = static_cast<unsigned char>(text[i]);
      const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      n += len == 4 ? 2 : 1;
      i += len;
    }
    return n;
  }

  // Zero-based row and UTF-16 column of a byte offset, found by two binary searches and a short
  // count. In one ASCII line that starts at 0, offset 300 finds the checkpoint (256, 256) and
  // gives column 256 + 44 = 300. The offset may equal the text's size, as the end of the last node
  // does.
  std::pair<std::uint32_t, std::uint32_t> pos(std::uint32_t offset) const {
    auto line = std::upper_bound(line_starts.begin(), line_starts.end(), offset) - 1;
    auto cp = std::upper_bound(checkpoints.begin(), checkpoints.end(), offset,
                               [](std::uint32_t o, const auto& c) { return o < c.first; }) -
              1;
    const auto row = static_cast<std::uint32_t>(line - line_starts.begin());
    // This checkpoint lies on an earlier row, so its column says nothing about this one; count
    // from the line's start instead, which is nearer than the checkpoint.
    if (cp->first < *line) return {row, units(*line, offset)};
    return {row, cp->second + units(cp->first, offset)};
  }
};

// Where a node stands among its parent's children (named or not).
struct Place {
  // Points into the vector held by the walk_children call that is visiting the node, so a Place
  // must not be kept beyond that call. Null for the root, which has no siblings.
  const std::vector<TSNode>* siblings = nullptr;
  std::size_t index = 0;
};

// An export statement or a decorated definition around the node being visited, kept so that the
// definition inside can claim its range and the comments above it.
struct Wrapper {
  TSNode node;
  Place place;
};

// What classify found, before any position is worked out. `node` is the definition proper and
// `outer` the wider node whose range counts as the full one, with outer_place its place among
// siblings. `prefix`, when set, replaces the qualified name in front of the children's names.
// `nesting` applies to the children: 0 at file or namespace level, 1 directly in a type, 2 inside
// a function.
struct Def {
  std::optional<TSNode> name_node;
  std::optional<TSNode> outer;
  Place outer_place;
  std::optional<TSNode> body;
  std::optional<TSNode> doc;
  std::string name;
  std::optional<std::string> prefix;
  std::string_view kind;
  TSNode node;
  std::uint8_t nesting = 0;
};

// TypeScript, TSX and JavaScript share one classifier and one list of names.
bool script(Lang lang) { return lang != Lang::Rust && lang != Lang::Python; }

// The initializers that turn a variable into a function symbol.
bool function_like(std::string_view kind) {
  return kind == k::function || kind == k::arrow_function || kind == k::generator_function ||
         kind == k::function_expression;
}

// ASCII blanks only, so stepping back over them one byte at a time cannot split a character.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Collects the symbols of one tree. Call visit once with the root, then check timed_out before
// using `symbols`, which is incomplete if it is set. Offsets inside the class count from the text
// without its byte order mark; span adds the mark back.
class Walker {
 public:
  Walker(Lang lang, std::string_view text, std::uint32_t bom, Deadline deadline)
      : lines_(text), bom_(bom), deadline_(deadline), text_(text), lang_(lang) {}

  std::vector<Symbol> symbols;
  // Counts the nodes visit reaches. Unnamed tokens are not visited, so a missing bracket is not in
  // this count, although the root still reports an error and the file's state says so.
  std::uint32_t error_nodes = 0;
  bool depth_limited = false;
  bool timed_out = false;

  // Pre-order walk: a symbol is appended before its children are visited, so a parent's index is
  // smaller than those of its children. `parent` is the nearest enclosing symbol, not the parent
  // node; parent_node and parent_place are the syntactic ones, which a variable declarator needs
  // to reach its declaration.
  void visit(TSNode node, std::optional<std::uint32_t> parent, std::uint8_t nesting, std::uint32_t depth,
             std::optional<Wrapper> wrapper, TSNode parent_node, Place parent_place, Place place) {
    if (timed_out) return;
    // Checked at each node. The flag then makes the callers still on the stack return without
    // further work.
    if (deadline_.reached(detail::Phase::walk)) {
      timed_out = true;
      return;
    }
    if (depth > MAX_DEPTH) {
      depth_limited = true;
      return;
    }
    if (ts_node_is_error(node) || ts_node_is_missing(node)) ++error_nodes;
    const std::string_view kind = kind_of(node);

    if ((script(lang_) && kind == k::export_statement) ||
        (lang_ == Lang::Python && kind == k::decorated_definition)) {
      // With one wrapper inside another the outer one is kept, so the full range starts at the
      // outermost. The wrapper itself gives no symbol.
      const Wrapper own = wrapper ? *wrapper : Wrapper{node, place};
      walk_children(node, place, parent, nesting, depth + 1, own);
      return;
    }

    auto def = classify(node, nesting, wrapper, parent_node, parent_place);
    if (!def) {
      // In `export const f = 1` the declaration stands between the export and the declarator, so
      // the wrapper passes through it. Any other node drops it: in `export default { run() {} }`
      // the method must not claim the whole export.
      const bool pass = kind == k::lexical_declaration || kind == k::variable_declaration;
      walk_children(node, place, parent, nesting, depth + 1, pass ? wrapper : std::nullopt);
      return;
    }
    // Taken before the push, so it is the index the new symbol gets.
    const auto index = static_cast<std::uint32_t>(symbols.size());
    // build copies what it needs from the parent's entry and returns a value before the vector
    // grows, so no reference into `symbols` is held across a reallocation.
    symbols.push_back(build(*def, parent, def->outer ? def->outer_place : place));
    // For `impl Display for Point` inside `mod geo` the stored prefix is "geo::Point", so its
    // method becomes "geo::Point::fmt", while the impl itself is called "geo::impl Display for
    // Point".
    if (def->prefix) {
      std::string prefix = *def->prefix;
      if (parent) prefix = parent_prefix(*parent) + separator() + prefix;
      prefixes_.emplace(index, std::move(prefix));
    }
    walk_children(node, place, index, def->nesting, depth + 1, std::nullopt);
  }

  void walk_children(TSNode node, Place node_place, std::optional<std::uint32_t> parent, std::uint8_t nesting,
                     std::uint32_t depth, std::optional<Wrapper> wrapper) {
    // Unnamed children are kept in the list, though not visited, so that doc_comments sees the
    // true neighbours and stops at a token between a comment and the node. The vector must stay
    // unchanged during the loop, because each Place points at it.
    const std::vector<TSNode> children = all_children(node);
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (timed_out) return;
      if (!ts_node_is_named(children[i])) continue;
      visit(children[i], parent, nesting, depth, wrapper, node, node_place, Place{&children, i});
    }
  }

 private:
  // One pass with a cursor instead of a lookup by index for each child. The nodes refer to the
  // tree, not to the cursor, and remain valid once it is deleted.
  std::vector<TSNode> all_children(TSNode node) {
    std::vector<TSNode> out;
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do out.push_back(ts_tree_cursor_current_node(&cursor));
      while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    return out;
  }

  std::string separator() const { return lang_ == Lang::Rust ? "::" : "."; }

  // What goes before a child's name: the stored prefix if the parent has one, as an impl does,
  // otherwise its qualified name.
  std::string parent_prefix(std::uint32_t parent) const {
    if (auto it = prefixes_.find(parent); it != prefixes_.end()) return it->second;
    return symbols[parent].qualified_name;
  }

  std::string_view raw(TSNode n) const {
    const std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    // A missing node has no width and gives an empty view here.
    if (s >= e || e > text_.size()) return {};
    return text_.substr(s, e - s);
  }

  // Node text; empty when its bytes are not valid UTF-8.
  std::string text(TSNode n) const {
    const std::string_view r = raw(n);
    if (!tarn_domain::json::valid_utf8(r)) return {};
    return std::string(r);
  }

  // None means that the node has no name field; an empty string means that the field is there but
  // has no usable text. classify_js puts "default" in place of the first case only.
  std::optional<std::string> field_text(TSNode n) const {
    TSNode name = field(n, f::name);
    if (ts_node_is_null(name)) return std::nullopt;
    return text(name);
  }

  // Takes the name node from the node's own name field; a caller whose name comes from elsewhere,
  // such as an impl or an import, sets name_node afterwards.
  Def def(std::string_view kind, std::string name, TSNode node, std::optional<TSNode> body,
          std::uint8_t nesting) const {
    Def d;
    TSNode name_node = field(node, f::name);
    if (!ts_node_is_null(name_node)) d.name_node = name_node;
    d.body = body;
    d.name = std::move(name);
    d.kind = kind;
    d.node = node;
    d.nesting = nesting;
    return d;
  }

  // Turns the C API's null node into an empty optional, so later code has one kind of absence to
  // test.
  static std::optional<TSNode> opt(TSNode n) {
    if (ts_node_is_null(n)) return std::nullopt;
    return n;
  }

  std::optional<Def> classify(TSNode node, std::uint8_t nesting, const std::optional<Wrapper>& wrapper,
                              TSNode parent_node, Place parent_place) const {
    std::optional<Def> d;
    switch (lang_.value) {
      case Lang::Rust:
        d = classify_rust(node, nesting);
        break;
      case Lang::Python:
        d = classify_python(node, nesting);
        break;
      default:
        d = classify_js(node, nesting, parent_node, parent_place);
        break;
    }
    // Replaces the narrower outer node that classify_js may have set: for `export const a = 1` the
    // declaration gives way to the export statement. The place changes with it, since comments are
    // searched next to the outer node.
    if (d && wrapper && lang_ != Lang::Rust) {
      d->outer = wrapper->node;
      d->outer_place = wrapper->place;
    }
    return d;
  }

  std::optional<Def> named(std::string_view kind, TSNode node, std::optional<TSNode> body,
                           std::uint8_t nesting) const {
    auto name = field_text(node);
    // Without a name the node is no symbol, but visit still walks its children.
    if (!name) return std::nullopt;
    return def(kind, std::move(*name), node, body, nesting);
  }

  std::optional<Def> classify_rust(TSNode node, std::uint8_t nesting) const {
    const std::string_view kind = kind_of(node);
    auto body = [&] { return opt(field(node, f::body)); };
    // Nesting 1 means directly inside a struct, enum, union, trait or impl. A function within a
    // method's body has nesting 2 and is a plain function again.
    const std::string_view fn = nesting == 1 ? "method" : "function";
    // A module resets the nesting to 0, so the functions in it are not taken for methods.
    if (kind == k::mod_item) return named("module", node, body(), 0);
    if (kind == k::struct_item) return named("struct", node, body(), 1);
    if (kind == k::enum_item) return named("enum", node, body(), 1);
    if (kind == k::union_item) return named("union", node, body(), 1);
    if (kind == k::trait_item) return named("trait", node, body(), 1);
    if (kind == k::function_item) return named(fn, node, body(), 2);
    if (kind == k::function_signature_item) return named(fn, node, std::nullopt, 2);
    if (kind == k::type_item) return named("type_alias", node, std::nullopt, nesting);
    if (kind == k::const_item) return named("const", node, std::nullopt, nesting);
    if (kind == k::static_item) return named("static", node, std::nullopt, nesting);
    if (kind == k::macro_definition) return named("macro", node, std::nullopt, nesting);
    if (kind == k::impl_item) {
      // An impl has no name field; its name is put together from the type and, if there is one,
      // the trait.
      TSNode type = field(node, f::type);
      if (ts_node_is_null(type)) return std::nullopt;
      TSNode trait = field(node, f::trait);
      std::string name = ts_node_is_null(trait) ? fmt::format("impl {}", text(type))
                                                : fmt::format("impl {} for {}", text(trait), text(type));
      Def d = def("impl", std::move(name), node, body(), 1);
      d.name_node = type;
      // Drops type arguments from the prefix: the methods of `impl<T> Stack<T>` are listed under
      // "Stack", the same as those of an impl for another argument. A zeroed TSNode counts as
      // null, so a type that is not generic uses its full text.
      TSNode inner = kind_of(type) == k::generic_type ? field(type, f::type) : TSNode{};
      d.prefix = ts_node_is_null(inner) ? text(type) : text(inner);
      return d;
    }
    if (kind == k::use_declaration) {
      TSNode arg = field(node, f::argument);
      if (ts_node_is_null(arg)) return std::nullopt;
      // The name is the whole path of the use, braces included, cut to the name limit; name_node
      // still covers all of it.
      Def d = def("import", clip(text(arg)), node, std::nullopt, nesting);
      d.name_node = arg;
      return d;
    }
    return std::nullopt;
  }

  std::optional<Def> classify_python(TSNode node, std::uint8_t nesting) const {
    const std::string_view kind = kind_of(node);
    std::optional<Def> d;
    if (kind == k::class_definition)
      d = named("class", node, opt(field(node, f::body)), 1);
    else if (kind == k::function_definition)
      d = named(nesting == 1 ? "method" : "function", node, opt(field(node, f::body)), 2);
    if (d) {
      // Set here so that build prefers it to comments above the definition.
      if (d->body) d->doc = docstring(*d->body);
      return d;
    }
    if (kind == k::import_statement) {
      // `import os, sys as s` has one name field per module, and field() returns just the first,
      // so a cursor visits them all. The name becomes "os, sys as s" and name_node is the node of
      // `os`.
      std::string names;
      std::optional<TSNode> first;
      TSTreeCursor cursor = ts_tree_cursor_new(node);
      if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
          const char* fname = ts_tree_cursor_current_field_name(&cursor);
          if (fname && std::string_view(fname) == f::name) {
            TSNode n = ts_tree_cursor_current_node(&cursor);
            if (!first)
              first = n;
            else
              names += ", ";
            names += text(n);
          }
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
      }
      ts_tree_cursor_delete(&cursor);
      Def out = def("import", clip(names), node, std::nullopt, nesting);
      out.name_node = first;
      return out;
    }
    if (kind == k::import_from_statement) {
      TSNode module = field(node, f::module_name);
      if (ts_node_is_null(module)) return std::nullopt;
      // The name is the module alone: `from a.b import c` gives "a.b".
      Def out = def("import", clip(text(module)), node, std::nullopt, nesting);
      out.name_node = module;
      return out;
    }
    return std::nullopt;
  }

  // The body's first statement, if it is a bare string. The span built from it includes the
  // quotes.
  std::optional<TSNode> docstring(TSNode body) const {
    if (ts_node_named_child_count(body) == 0) return std::nullopt;
    TSNode first = ts_node_named_child(body, 0);
    if (kind_of(first) != k::expression_statement || ts_node_named_child_count(first) == 0)
      return std::nullopt;
    TSNode s = ts_node_named_child(first, 0);
    if (kind_of(s) != k::string) return std::nullopt;
    return s;
  }

  std::optional<Def> classify_js(TSNode node, std::uint8_t nesting, TSNode parent_node,
                                 Place parent_place) const {
    const std::string_view kind = kind_of(node);
    auto body = [&] { return opt(field(node, f::body)); };
    // A class or function declaration without a name is kept under "default", where named would
    // drop it.
    auto or_default = [&](std::string_view sym_kind, std::uint8_t below) {
      auto name = field_text(node);
      return def(sym_kind, name ? std::move(*name) : std::string("default"), node, body(), below);
    };
    // Nesting 0 again, so that variables in a namespace are listed like those of the file.
    if (kind == k::module || kind == k::internal_module) return named("namespace", node, body(), 0);
    if (kind == k::class_declaration || kind == k::abstract_class_declaration) return or_default("class", 1);
    if (kind == k::function_declaration || kind == k::generator_function_declaration)
      return or_default("function", 2);
    if (kind == k::method_definition) return named("method", node, body(), 2);
    if (kind == k::method_signature || kind == k::abstract_method_signature)
      return named("method", node, std::nullopt, 2);
    if (kind == k::function_signature) return named("function", node, std::nullopt, 2);
    if (kind == k::enum_declaration) return named("enum", node, body(), 1);
    if (kind == k::interface_declaration) return named("interface", node, body(), 1);
    if (kind == k::type_alias_declaration) return named("type_alias", node, std::nullopt, nesting);
    if (kind == k::public_field_definition || kind == k::field_definition) {
      // A field becomes a symbol, as a method, when its value is a function; the body is then the
      // function's, not the field's.
      TSNode value = field(node, f::value);
      if (ts_node_is_null(value)) return std::nullopt;
      const std::string_view vk = kind_of(value);
      if (vk != k::arrow_function && vk != k::function_expression) return std::nullopt;
      TSNode name = field(node, f::name);
      // The TypeScript grammars call this field `name`, the JavaScript one `property`.
      if (ts_node_is_null(name)) name = field(node, f::property);
      if (ts_node_is_null(name)) return std::nullopt;
      Def d = def("method", text(name), node, opt(field(value, f::body)), 2);
      d.name_node = name;
      return d;
    }
    if (kind == k::variable_declarator) {
      TSNode name = field(node, f::name);
      // A destructuring pattern such as `const {a, b} = x` has no single identifier and gives no
      // symbol.
      if (ts_node_is_null(name) || kind_of(name) != k::identifier) return std::nullopt;
      TSNode value = field(node, f::value);
      const bool fn = !ts_node_is_null(value) && function_like(kind_of(value));
      // Variables inside functions and types are left out unless they hold a function, which is
      // listed at any level.
      if (!fn && nesting != 0) return std::nullopt;
      Def d = fn ? def("function", text(name), node, opt(field(value, f::body)), 2)
                 : def("variable", text(name), node, std::nullopt, nesting);
      const std::string_view pk = ts_node_is_null(parent_node) ? std::string_view{} : kind_of(parent_node);
      // With a single declarator the full range is the whole declaration, `const` included, and
      // comments are looked for above it. In `const a = 1, b = 2` each declarator keeps its own
      // range, so the two do not overlap.
      if ((pk == k::lexical_declaration || pk == k::variable_declaration) &&
          ts_node_named_child_count(parent_node) == 1) {
        d.outer = parent_node;
        d.outer_place = parent_place;
      }
      return d;
    }
    if (kind == k::import_statement) {
      TSNode source = field(node, f::source);
      if (ts_node_is_null(source)) return std::nullopt;
      // The quotes are taken off the name, so './a' in quotes gives ./a; name_node keeps them.
      std::string_view s = raw(source);
      auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
      while (!s.empty() && quote(s.front())) s.remove_prefix(1);
      while (!s.empty() && quote(s.back())) s.remove_suffix(1);
      std::string name = tarn_domain::json::valid_utf8(s) ? std::string(s) : std::string();
      Def d = def("import", clip(name), node, std::nullopt, nesting);
      d.name_node = source;
      return d;
    }
    return std::nullopt;
  }

  // The byte order mark shifts byte offsets but not columns: with a mark, a one-byte name at the
  // start of the text has row 0, columns 0 to 1, and bytes 3 to 4.
  Span span(std::uint32_t start, std::uint32_t end) const {
    const auto [sr, sc] = lines_.pos(start);
    const auto [er, ec] = lines_.pos(end);
    return Span{sr, sc, er, ec, start + bom_, end + bom_};
  }
  Span span(TSNode n) const { return span(ts_node_start_byte(n), ts_node_end_byte(n)); }

  // `floor` keeps the result from moving before the start of the node and stops the index at 0.
  std::uint32_t back_over_blanks(std::uint32_t end, std::uint32_t floor) const {
    while (end > floor && blank(text_[end - 1])) --end;
    return end;
  }

  Symbol build(const Def& d, std::optional<std::uint32_t> parent, Place full_place) const {
    Symbol s;
    s.parent = parent;
    s.kind = d.kind;
    s.name = d.name;
    // Two ranges are kept apart: `full` takes in the export, decorators or declaration keyword,
    // while the signature starts at the definition itself.
    const TSNode full_node = d.outer ? *d.outer : d.node;
    s.full = span(full_node);
    const std::uint32_t def_start = ts_node_start_byte(d.node);
    // The head ends where the body starts, less the blanks between. For `fn add(a: i32) -> i32 { a
    // }` it is "fn add(a: i32) -> i32"; for a Python function the line break and indentation
    // before its block go too, leaving "def f(x):". Without a body the head is the whole node.
    const std::uint32_t head_end =
        d.body ? back_over_blanks(ts_node_start_byte(*d.body), def_start) : ts_node_end_byte(d.node);
    s.sig = span(def_start, head_end);
    s.signature =
        tarn_domain::json::lossy_utf8(cut(text_.substr(def_start, head_end - def_start), MAX_SIGNATURE));
    // Digest of the body alone, so renaming a function or changing its parameters leaves it the
    // same. A symbol without a body is digested whole.
    s.body_digest = util::digest_hex(raw(d.body ? *d.body : d.node));
    if (parent)
      s.qualified_name = parent_prefix(*parent) + separator() + d.name;
    else
      s.qualified_name = d.name;
    if (d.name_node) s.name_span = span(*d.name_node);
    if (d.body) s.body = span(*d.body);
    if (d.doc)
      s.doc = span(*d.doc);
    else
      s.doc = doc_comments(full_node, full_place);
    return s;
  }

  // Walks back from the node over an unbroken run of comments, attributes and decorators and
  // returns one span over the run. Attributes do not end it, so a comment above `#[derive(...)]`
  // still belongs to the struct, and the span includes the attribute.
  std::optional<Span> doc_comments(TSNode full, Place place) const {
    if (!place.siblings) return std::nullopt;
    std::optional<TSNode> farthest, nearest;
    std::uint32_t next_row = ts_node_start_point(full).row;
    // Tests before it decrements, so it starts at the sibling just before the node, ends with
    // index 0, and does nothing for a first child.
    for (std::size_t i = place.index; i-- > 0;) {
      TSNode sib = (*place.siblings)[i];
      const std::string_view kind = kind_of(sib);
      const bool doc_kind = kind == k::comment || kind == k::line_comment || kind == k::block_comment ||
                            kind == k::attribute_item || kind == k::decorator;
      if (!doc_kind) break;
      // A line comment's node may end after its newline, on the next row: the
      // row it ends on is that of its last character that is not blank.
      const std::uint32_t trimmed = back_over_blanks(ts_node_end_byte(sib), ts_node_start_byte(sib));
      const std::uint32_t end_row = lines_.pos(trimmed).first;
      // A blank line ends the run. With the node on row 5, a comment ending on row 4 is taken (4 +
      // 1 < 5 is false), but one ending on row 3 is not.
      if (end_row + 1 < next_row) break;
      // In Rust this comment documents the enclosing item, not the one that follows.
      if (raw(sib).starts_with("//!")) break;
      if (!nearest) nearest = sib;
      farthest = sib;
      // The next comment up must touch this one, not the definition.
      next_row = ts_node_start_point(sib).row;
    }
    if (!nearest) return std::nullopt;
    const std::uint32_t start = ts_node_start_byte(*farthest);
    return span(start, back_over_blanks(ts_node_end_byte(*nearest), start));
  }

  Lines lines_;
  std::uint32_t bom_;
  Deadline deadline_;
  std::string_view text_;
  Lang lang_;
  // By symbol index; filled for impl blocks alone, the one definition that sets a prefix.
  std::map<std::uint32_t, std::string> prefixes_;
};

// The result for a file that was not indexed: no symbols, and the state that says why.
FileSymbols empty(Lang lang, ParseState state) {
  FileSymbols out;
  out.lang = lang;
  out.state = state;
  return out;
}

}  // namespace

std::optional<Lang> Lang::from_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // No dot, or nothing after the last one. A dot in a directory name does no harm: "v1.ts/readme"
  // gives the extension "ts/readme", which matches none.
  if (dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
  const std::string ext = util::ascii_lower(path.substr(dot + 1));
  if (ext == "rs") return Lang::Rust;
  if (ext == "ts" || ext == "mts" || ext == "cts") return Lang::TypeScript;
  if (ext == "tsx") return Lang::Tsx;
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "jsx") return Lang::JavaScript;
  if (ext == "py" || ext == "pyi") return Lang::Python;
  return std::nullopt;
}

std::string_view Lang::name() const {
  switch (value) {
    case Rust:
      return "rust";
    case TypeScript:
      return "typescript";
    case Tsx:
      return "tsx";
    case JavaScript:
      return "javascript";
    case Python:
      return "python";
  }
  // Reached for a value outside the enumerators, where grammar throws instead.
  return "rust";
}

// Written by hand, not read from the linked grammars, so it has to be changed together with them.
// TypeScript and TSX come from one package and share a version.
std::string_view Lang::grammar_version() const {
  switch (value) {
    case Rust:
      return "tree-sitter-rust 0.24.2";
    case TypeScript:
    case Tsx:
      return "tree-sitter-typescript 0.23.2";
    case JavaScript:
      return "tree-sitter-javascript 0.25.0";
    case Python:
      return "tree-sitter-python 0.25.0";
  }
  return "";
}

std::string_view to_string(ParseState state) {
  switch (state) {
    case ParseState::ok:
      return "ok";
    case ParseState::syntax_errors:
      return "syntax_errors";
    case ParseState::too_large:
      return "too_large";
    case ParseState::timeout:
      return "timeout";
    case ParseState::not_utf8:
      return "not_utf8";
  }
  return "ok";
}

// The limit is in bytes, and cut keeps the last character whole.
std::string clip(std::string_view text) { return std::string(cut(text, MAX_NAME)); }

FileSymbols extract(Lang lang, std::span<const std::uint8_t> bytes, std::chrono::nanoseconds budget) {
  return extract(lang, as_view(bytes), budget);
}

FileSymbols extract(Lang lang, std::string_view bytes, std::chrono::nanoseconds budget) {
  return detail::extract(lang, bytes, budget, nullptr);
}

FileSymbols detail::extract(Lang lang, std::string_view bytes, std::chrono::nanoseconds budget,
                            TestClock* clock) {
  using detail::Phase;
  // Tested first, so that an oversized file costs neither the UTF-8 check nor a parse.
  if (bytes.size() > MAX_FILE_BYTES) return empty(lang, ParseState::too_large);
  std::uint32_t bom = 0;
  std::string_view text = bytes;
  // Removed before parsing, so that the first line's columns start at 0; the walker gets its
  // length to correct the byte offsets.
  if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) {
    bom = 3;
    text.remove_prefix(3);
  }
  // Lines relies on this: it trusts lead bytes for character lengths.
  if (!tarn_domain::json::valid_utf8(text)) return empty(lang, ParseState::not_utf8);

  // Started after the checks above, so their time is not charged to the budget.
  const Deadline deadline{clock ? clock->now(Phase::parse) : Clock::now(), budget, clock};
  TreePtr tree = parse(lang, text, deadline);
  // The parser looks at the clock only now and then, so a short parse can finish past the limit
  // with a tree in hand; the second test still makes it a timeout.
  if (!tree || deadline.reached(Phase::parse)) return empty(lang, ParseState::timeout);

  Walker walker(lang, text, bom, deadline);
  const TSNode root = ts_tree_root_node(tree.get());
  // The root has no parent symbol, no wrapper and no siblings; the null parent node and empty
  // places say so.
  walker.visit(root, std::nullopt, 0, 0, std::nullopt, TSNode{}, Place{}, Place{});
  if (walker.timed_out || deadline.reached(Phase::walk)) return empty(lang, ParseState::timeout);

  std::map<std::pair<std::string_view, std::string>, std::uint32_t> counters;
  for (Symbol& s : walker.symbols) {
    if (deadline.reached(Phase::number)) return empty(lang, ParseState::timeout);
    // Counts up per kind and qualified name in source order: two blocks `impl Foo` get 0 and 1,
    // which tells them apart.
    s.ordinal = counters[{s.kind, s.qualified_name}]++;
  }
  FileSymbols out;
  out.symbols = std::move(walker.symbols);
  out.error_nodes = walker.error_nodes;
  out.depth_limited = walker.depth_limited;
  out.lang = lang;
  // A file with syntax errors still delivers the symbols that were recognised; the state only
  // marks them as possibly incomplete.
  out.state = ts_node_has_error(root) ? ParseState::syntax_errors : ParseState::ok;
  return out;
}

std::optional<SyntaxErrors> syntax_errors(Lang lang, std::string_view bytes, std::chrono::nanoseconds budget,
                                          std::size_t max_notes) {
  // None means that the text could not be checked (too large, not UTF-8, or out of time), unlike a
  // result with total 0, which means no errors.
  if (bytes.size() > MAX_FILE_BYTES || !tarn_domain::json::valid_utf8(bytes)) return std::nullopt;
  // Limits the parse; the walk over the errors below is not timed.
  const Deadline deadline{Clock::now(), budget};
  TreePtr tree = parse(lang, bytes, deadline);
  if (!tree) return std::nullopt;

  // Split at line feeds alone, as tree-sitter counts its rows, so a row is an index here. "a\nb\n"
  // gives three entries, the last one empty, which covers an error at the very end.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = bytes.find('\n', start);
    lines.push_back(bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto excerpt = [&](std::uint32_t row) -> std::string {
    if (row >= lines.size()) return {};
    std::string_view line = lines[row];
    std::size_t i = 0, chars = 0;
    // Counts characters from the start of the line, so indentation uses up part of the 120 before
    // it is trimmed off.
    while (i < line.size() && chars < EXCERPT_CHARS) {
      const auto c = static_cast<unsigned char>(line[i]);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++chars;
    }
    // The step by lead byte could pass the end of the line, so the length is held to its size.
    std::string_view head = line.substr(0, std::min(i, line.size()));
    return std::string(util::trim(head));
  };

  SyntaxErrors out;
  // An explicit stack instead of recursion, so deep nesting costs heap and needs no depth limit.
  std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    // Unnamed nodes are looked at too, so a missing bracket counts here, unlike in the walker's
    // error_nodes.
    if (ts_node_is_error(n) || ts_node_is_missing(n)) {
      ++out.total;
      // `total` goes on counting after the notes are full.
      if (out.notes.size() < max_notes) {
        const std::uint32_t row = ts_node_start_point(n).row;
        // Tree-sitter's rows start at 0, the reported lines at 1.
        out.notes.push_back(SyntaxNote{row + 1, excerpt(row)});
      }
      // Errors within an error node are not counted again.
      continue;
    }
    // Skips subtrees without errors, so the work follows the errors rather than the size of the
    // file.
    if (!ts_node_has_error(n)) continue;
    const std::uint32_t count = ts_node_child_count(n);
    std::vector<TSNode> children;
    children.reserve(count);
    TSTreeCursor cursor = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do children.push_back(ts_tree_cursor_current_node(&cursor));
      while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    // Pushed in reverse so that the first child is popped first: nodes come in source order, and
    // the notes kept are the earliest ones.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  // Fixes the order by line, then by text.
  std::sort(out.notes.begin(), out.notes.end(), [](const SyntaxNote& a, const SyntaxNote& b) {
    return std::tie(a.line, a.excerpt) < std::tie(b.line, b.excerpt);
  });
  return out;
}

// The node kinds and kind-field pairs the classification depends on. A kind that a grammar does
// not have would simply not match and its symbols would be absent without an error, so this list
// must follow any change to the classify functions or doc_comments.
GrammarNames names_used(Lang lang) {
  GrammarNames out;
  switch (lang.value) {
    case Lang::Rust:
      out.kinds = {k::mod_item,        k::struct_item,  k::enum_item,     k::union_item,
                   k::trait_item,      k::impl_item,    k::function_item, k::function_signature_item,
                   k::type_item,       k::const_item,   k::static_item,   k::macro_definition,
                   k::use_declaration, k::generic_type, k::line_comment,  k::block_comment,
                   k::attribute_item};
      out.fields = {{k::mod_item, f::name},
                    {k::mod_item, f::body},
                    {k::struct_item, f::name},
                    {k::struct_item, f::body},
                    {k::enum_item, f::name},
                    {k::enum_item, f::body},
                    {k::union_item, f::name},
                    {k::union_item, f::body},
                    {k::trait_item, f::name},
                    {k::trait_item, f::body},
                    {k::impl_item, f::type},
                    {k::impl_item, f::trait},
                    {k::impl_item, f::body},
                    {k::function_item, f::name},
                    {k::function_item, f::body},
                    {k::function_signature_item, f::name},
                    {k::type_item, f::name},
                    {k::const_item, f::name},
                    {k::static_item, f::name},
                    {k::macro_definition, f::name},
                    {k::use_declaration, f::argument},
                    {k::generic_type, f::type}};
      break;
    case Lang::Python:
      out.kinds = {k::class_definition,
                   k::function_definition,
                   k::import_statement,
                   k::import_from_statement,
                   k::decorated_definition,
                   k::expression_statement,
                   k::string,
                   k::comment,
                   k::decorator};
      out.fields = {{k::class_definition, f::name},    {k::class_definition, f::body},
                    {k::function_definition, f::name}, {k::function_definition, f::body},
                    {k::import_statement, f::name},    {k::import_from_statement, f::module_name}};
      break;
    // One list for the three script languages, so it holds names that not each of their grammars
    // has, such as public_field_definition beside field_definition.
    default:
      out.kinds = {k::module,
                   k::internal_module,
                   k::class_declaration,
                   k::abstract_class_declaration,
                   k::function_declaration,
                   k::generator_function_declaration,
                   k::method_definition,
                   k::method_signature,
                   k::abstract_method_signature,
                   k::function_signature,
                   k::enum_declaration,
                   k::interface_declaration,
                   k::type_alias_declaration,
                   k::public_field_definition,
                   k::field_definition,
                   k::variable_declarator,
                   k::import_statement,
                   k::export_statement,
                   k::lexical_declaration,
                   k::variable_declaration,
                   k::identifier,
                   k::function,
                   k::arrow_function,
                   k::generator_function,
                   k::function_expression,
                   k::comment,
                   k::decorator};
      out.fields = {{k::module, f::name},
                    {k::module, f::body},
                    {k::internal_module, f::name},
                    {k::internal_module, f::body},
                    {k::class_declaration, f::name},
                    {k::class_declaration, f::body},
                    {k::abstract_class_declaration, f::name},
                    {k::abstract_class_declaration, f::body},
                    {k::function_declaration, f::name},
                    {k::function_declaration, f::body},
                    {k::generator_function_declaration, f::name},
                    {k::generator_function_declaration, f::body},
                    {k::method_definition, f::name},
                    {k::method_definition, f::body},
                    {k::method_signature, f::name},
                    {k::abstract_method_signature, f::name},
                    {k::function_signature, f::name},
                    {k::enum_declaration, f::name},
                    {k::enum_declaration, f::body},
                    {k::interface_declaration, f::name},
                    {k::interface_declaration, f::body},
                    {k::type_alias_declaration, f::name},
                    {k::public_field_definition, f::name},
                    {k::public_field_definition, f::value},
                    {k::field_definition, f::property},
                    {k::field_definition, f::value},
                    {k::variable_declarator, f::name},
                    {k::variable_declarator, f::value},
                    {k::arrow_function, f::body},
                    {k::function_expression, f::body},
                    {k::generator_function, f::body},
                    {k::import_statement, f::source}};
      break;
  }
  return out;
}

}  // namespace tarn_engine::index::cst

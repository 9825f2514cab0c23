// Candidates, ranking and the budget fill of a code context selection.
#include "tarn-engine/src/agent/context/select.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tarn-engine/src/agent/context/text.hpp"
#include "tarn-engine/src/agent/tools/navigation.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::sce {

namespace {

using tarn_domain::api::ContextSegment;

// Files offered whole (named files without symbols, configuration, data files) must be no larger
// than this. Code with symbols is offered by symbol and is not bound by it.
constexpr std::size_t WHOLE_FILE_BYTES = 8192;
// A name with this many definitions in the index, imports aside, says little about which one is
// meant.
constexpr std::uint32_t COMMON_NAME = 6;
// The scores given below are 20, 25, 35, 45 and higher, so 25 itself is still weak and 35 is the
// first strong one.
constexpr std::uint32_t STRONG_ABOVE = 25;
// Limits the list kept in the manifest only; `render` is given the full list.
constexpr std::size_t KEPT_OMITTED = 400;

// Compared with request words after they are put in lower case, so entries must be lower case too.
constexpr std::array<std::string_view, 27> STOP_WORDS = {
    "the",  "and",  "for",    "with",   "that",    "this", "from",     "into", "fix",
    "bug",  "make", "should", "return", "returns", "file", "function", "test", "tests",
    "code", "add",  "use",    "not",    "are",     "fail", "fails",    "only", "one"};
constexpr std::array<std::string_view, 7> CONFIG_NAMES = {"setup.cfg",      "Cargo.toml",    "pytest.ini",
                                                          "pyproject.toml", "tsconfig.json", "jsconfig.json",
                                                          "package.json"};

bool is_config_name(std::string_view base) {
  return std::find(CONFIG_NAMES.begin(), CONFIG_NAMES.end(), base) != CONFIG_NAMES.end();
}

// The result is a view into `path`, so a temporary string must not be passed if the result
// outlives it.
std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file at the root gives an empty view, and the empty string then stands for the root among the
// areas in `select`.
std::string_view dir_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

using util::ascii_lower;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Every capture of group 1 of `re`, left to right.
std::vector<std::string> matches(std::string_view text, const RE2& re) {
  // `FindAndConsume` moves `input` past each match, which is how the loop advances. A pattern
  // passed here must therefore consume at least one byte, or the loop would not end.
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string g;
  while (RE2::FindAndConsume(&input, re, &g)) out.push_back(g);
  return out;
}

// The name's parts: "_" and "-" end a part and go; an upper-case letter
// ends a non-empty part; everything is kept in lower case.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::string cur;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '_' || c == '-') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // A moved-from string has no promised contents, so it is cleared before it is filled again.
      cur.clear();
      ++i;
      continue;
    }
    // Each capital starts a part, so runs of capitals fall into single letters: "parseHTTP_url"
    // gives "parse", "h", "t", "t", "p", "url".
    if (c >= 'A' && c <= 'Z') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
      cur += static_cast<char>(c - 'A' + 'a');
      ++i;
      continue;
    }
    // Other bytes pass through (non-ASCII letters keep their case: names are
    // identifiers the extraction saw, almost always ASCII).
    cur += static_cast<char>(c);
    ++i;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

bool is_test_file(std::string_view path) {
  const std::string p = ascii_lower(path);
  // The prefix forms are needed for folders at the root, where no slash comes before the name.
  if (p.starts_with("test/") || p.starts_with("tests/") || contains(p, "/test/") || contains(p, "/tests/") ||
      contains(p, "__tests__/"))
    return true;
  const std::string_view b = base_name(p);
  return contains(b, ".test.") || contains(b, ".spec.") || b.starts_with("test_") || b.ends_with("_test.py");
}

// A byte range of one file that may enter the context. `kind` and `reasons` hold views, so they
// must be given string literals or other text that outlives the selection.
struct Candidate {
  // The end of the signature, set when the symbol has a body to leave out. It lets a symbol that
  // is too large be shown by its head alone.
  std::optional<std::uint32_t> sig_cut;
  std::string path;
  std::string label;
  std::string_view kind;
  std::uint32_t start = 0, end = 0;
  // A set, so a reason found twice is listed once and the order is alphabetical, not the order of
  // discovery.
  std::set<std::string_view> reasons;
  std::uint32_t score = 0;
  // Strong candidates compete for the whole budget and supply the code text searched in steps 8
  // and 9; weak ones share a quarter of the budget.
  bool strong() const { return score > STRONG_ABOVE; }
};

// The candidates in the order first found; one per path and range, found by
// a map (a traceback on a large tree gives tens of thousands).
struct Candidates {
  std::vector<Candidate> list;
  // Maps a key of path and range to a position in `list`. Positions hold only while the list just
  // grows, so `add` must not be called after step 10 has erased entries.
  std::unordered_map<std::string, std::size_t> at;
};

// A range found again does not become a second entry: the higher score and the union of reasons
// are kept, while label, kind and signature cut stay those of the first find. A symbol scored 70
// and then 90 ends at 90 with both reasons.
void add(Candidates& cs, Candidate c) {
  std::string key = c.path;
  key.push_back('\0');
  key += std::to_string(c.start);
  key.push_back(':');
  key += std::to_string(c.end);
  auto [it, fresh] = cs.at.try_emplace(std::move(key), cs.list.size());
  if (!fresh) {
    Candidate& k = cs.list[it->second];
    k.score = std::max(k.score, c.score);
    k.reasons.insert(c.reasons.begin(), c.reasons.end());
    return;
  }
  cs.list.push_back(std::move(c));
}

// Which of a set of literal byte strings occur in a text, in one pass over
// it (an Aho-Corasick automaton with its transitions filled in).
class LiteralSet {
 public:
  // Patterns are known by their position in this vector, which is the number `found` and
  // `each_match` use. The texts themselves are not kept, only their lengths, so the views may end
  // after construction.
  explicit LiteralSet(const std::vector<std::string_view>& patterns) : found_(patterns.size()) {
    for (auto p : patterns) lengths_.push_back(p.size());
    next_.emplace_back();
    // During building, -1 marks a missing transition; the breadth-first pass replaces each one.
    next_[0].fill(-1);
    ends_.emplace_back();
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      std::int32_t node = 0;
      for (unsigned char ch : patterns[p]) {
        if (next_[node][ch] < 0) {
          // Rows are reached by number, not by a held reference, because `emplace_back` may move
          // the whole table.
          next_[node][ch] = static_cast<std::int32_t>(next_.size());
          next_.emplace_back();
          next_.back().fill(-1);
          ends_.emplace_back();
        }
        node = next_[node][ch];
      }
      ends_[node].push_back(p);
    }
    // Breadth first: each node's missing transitions are those of its
    // longest proper suffix, and it ends what that suffix ends.
    std::vector<std::int32_t> fail(next_.size(), 0);
    std::vector<std::int32_t> queue;
    // From the root a byte that starts no pattern leads back to the root. The root's children keep
    // 0 as their suffix, which is the value `fail` starts with.
    for (auto& t : next_[0])
      if (t < 0)
        t = 0;
      else
        queue.push_back(t);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::int32_t node = queue[q];
      // With the patterns "she" and "he", the node for "she" has the node for "he" as its suffix,
      // so it takes over that end and both are reported at the same byte.
      const auto& suffix_ends = ends_[fail[node]];
      ends_[node].insert(ends_[node].end(), suffix_ends.begin(), suffix_ends.end());
      for (int ch = 0; ch < 256; ++ch) {
        std::int32_t& t = next_[node][ch];
        if (t < 0) {
          // The suffix node is shallower and its row was completed earlier in the queue.
          // Processing nodes in another order would copy -1 entries.
          t = next_[fail[node]][ch];
        } else {
          fail[t] = next_[fail[node]][ch];
          queue.push_back(t);
        }
      }
    }
  }
  // Reads on from where the last call stopped, as if the texts were one.
  void scan(std::string_view text) {
    for (unsigned char ch : text) {
      // `node_` is kept between calls, so a pattern may begin in one text and end in the next. A
      // caller that does not want this must scan a separator in between.
      node_ = next_[node_][ch];
      for (auto p : ends_[node_]) found_[p] = true;
    }
  }
  bool found(std::size_t pattern) const { return found_[pattern]; }
  // Calls `fn(start, end)` with the byte range of every occurrence in `text`.
  template <class Fn>
  void each_match(std::string_view text, Fn&& fn) const {
    // Starts at the root with a state of its own, so calls are independent of each other and of
    // `scan`.
    std::int32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = next_[node][static_cast<unsigned char>(text[i])];
      // The end is one past the last byte. For "ab" in "xab" the match is seen at i = 2, which
      // gives the range 1 to 3.
      for (auto p : ends_[node]) fn(i + 1 - lengths_[p], i + 1);
    }
  }

 private:
  // One row of 256 targets per node, indexed by byte value. After construction no entry is
  // negative, so scanning needs no check.
  std::vector<std::array<std::int32_t, 256>> next_;
  std::vector<std::vector<std::size_t>> ends_;
  std::vector<std::size_t> lengths_;
  std::vector<bool> found_;
  std::int32_t node_ = 0;
};

Candidate symbol_candidate(const std::string& path, const Symbol& s, std::string_view reason,
                           std::uint32_t score) {
  Candidate c;
  if (s.body) c.sig_cut = s.sig.end_byte;
  c.path = path;
  c.label = fmt::format("{} {}", s.kind, s.qualified_name);
  c.kind = "symbol";
  // The range is widened to take in the symbol's doc comment when that begins earlier; a doc
  // inside the symbol leaves the start as it is.
  c.start = s.doc ? std::min(s.full.start_byte, s.doc->start_byte) : s.full.start_byte;
  c.end = s.full.end_byte;
  c.reasons.insert(reason);
  c.score = score;
  return c;
}

Candidate file_candidate(const std::string& path, std::size_t size, std::string_view kind,
                         std::string_view reason, std::uint32_t score) {
  Candidate c;
  c.path = path;
  c.label = path;
  c.kind = kind;
  c.start = 0;
  // The cast loses nothing for the callers here, which pass only sizes up to `WHOLE_FILE_BYTES`.
  c.end = static_cast<std::uint32_t>(size);
  c.reasons.insert(reason);
  c.score = score;
  return c;
}

// Calls `fn` with each word `words` finds, in order, without copying them.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  // Has to agree with the pattern in `words`: letters or "_" first, digits allowed later, at least
  // three characters. "9lives" gives "lives", and "1ab" gives nothing.
  auto start_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto word_char = [&](char c) { return start_char(c) || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    // A run of word characters: its word starts at its first letter or "_".
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    while (i < end && !start_char(text[i])) ++i;
    if (end - i >= 3) fn(text.substr(i, end - i));
    i = end;
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A file's bytes from `start` to `end` (clamped to the file) as valid UTF-8;
// copied into `copy` only when they are not all ASCII.
std::string_view source_view(const tree::TaskTree& tree, const std::string& path, std::uint32_t start,
                             std::uint32_t end, std::string& copy) {
  // The result points either into the tree or into `copy`, so both must outlive it. A missing file
  // gives an empty view.
  const std::string* contents = tree.get(path);
  if (!contents) return {};
  const std::size_t from = std::min<std::size_t>(start, contents->size());
  // Clamped from below by `from` as well, so a range that ends before it starts becomes empty and
  // does not wrap.
  const std::size_t to = std::clamp<std::size_t>(end, from, contents->size());
  const std::string_view piece = std::string_view(*contents).substr(from, to - from);
  if (is_ascii(piece)) return piece;
  copy = lossy(piece);
  return copy;
}

// Rounds up: 4 bytes count as 1, and 5 bytes count as 2.
std::uint32_t ceil_quarter(std::size_t bytes) { return static_cast<std::uint32_t>((bytes + 3) / 4); }

}  // namespace

std::vector<std::string> words(std::string_view text) {
  static const RE2 WORD("([A-Za-z_][A-Za-z0-9_]{2,})");
  return matches(text, WORD);
}

bool third_party(std::string_view path) {
  const std::string p = ascii_lower(path);
  return contains(p, "/vendor/") || p.starts_with("vendor/") || contains(p, "node_modules/") ||
         contains(p, "third_party/") || p.starts_with("dist/") || contains(p, "/dist/") ||
         p.ends_with(".min.js");
}

// Must count as `select` does for its own `large` flag, imports left out, or the two could
// disagree about one index. It stops as soon as the limit is passed.
bool is_large(const TaskIndex& index) {
  std::size_t n = 0;
  for (const auto& [path, file] : index.files())
    for (const auto& s : file.symbols.symbols)
      if (s.kind != "import" && ++n > LARGE_INDEX) return true;
  return false;
}

TreeFacts tree_facts(const tree::TaskTree& tree, const TaskIndex& index) {
  return TreeFacts{tree.digest(), project_map(tree, index)};
}

TreeFacts tree_facts(const tree::TaskTree& tree, const TaskIndex& index,
                     const std::vector<std::string>& digests) {
  return TreeFacts{tree.digest(digests), project_map(tree, index)};
}

// Convenience form that computes the digest and the map anew; a caller with several selections
// over one tree can build the facts once and use the other form.
Selection select(const tree::TaskTree& tree, const TaskIndex& index, std::string_view request,
                 std::optional<std::string_view> output, std::uint32_t budget) {
  return select(tree, index, tree_facts(tree, index), request, output, budget);
}

// `facts` must come from this same `tree` and `index`. Its digest and map go into the result as
// given, without a check.
Selection select(const tree::TaskTree& tree, const TaskIndex& index, const TreeFacts& facts,
                 std::string_view request, std::optional<std::string_view> output, std::uint32_t budget) {
  static const RE2 BACKTICKED("`([^`\\n]{1,200})`");
  static const RE2 CALLED("([A-Za-z_][A-Za-z0-9_]{2,})\\(");
  static const RE2 PATH_MENTION("([A-Za-z0-9_./-]*/[A-Za-z0-9_.-]+\\.[A-Za-z0-9]+)");

  // 1. Terms.
  const auto request_list = words(request);
  const std::unordered_set<std::string> request_words(request_list.begin(), request_list.end());
  // Words that look like identifiers, by an underscore, digit or capital, plus words in backticks
  // and names before "(". From "Fix parse_url when config() fails" it gets "Fix", "parse_url" and
  // "config", but not "when".
  std::unordered_set<std::string> named;
  for (const auto& w : request_list)
    if (std::any_of(w.begin(), w.end(),
                    [](char c) { return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }))
      named.insert(w);
  for (const auto& g : matches(request, BACKTICKED))
    for (auto& w : words(g)) named.insert(std::move(w));
  for (auto& g : matches(request, CALLED)) named.insert(std::move(g));
  std::unordered_set<std::string> output_words;
  if (output)
    for (auto& w : words(*output)) output_words.insert(std::move(w));
  const std::string combined = fmt::format("{}\n{}", request, output.value_or(""));
  const auto failures =
      output ? error_locations(*output, tree) : std::vector<std::pair<std::string, std::uint32_t>>{};
  std::unordered_set<std::string> failure_paths;
  for (const auto& [p, l] : failures) failure_paths.insert(p);
  const auto mentions = matches(request, PATH_MENTION);
  // Looser terms, matched only against parts of top-level names. The same request leaves
  // "parse_url", "when" and "config": "fix" is too short and "fails" is a stop word.
  std::unordered_set<std::string> query_terms;
  for (const auto& w : request_list) {
    std::string l = ascii_lower(w);
    if (l.size() > 3 && std::find(STOP_WORDS.begin(), STOP_WORDS.end(), l) == STOP_WORDS.end())
      query_terms.insert(std::move(l));
  }
  // Definitions per bare name across the whole index, so methods of the same name in different
  // classes add up.
  std::unordered_map<std::string, std::uint32_t> name_counts;
  std::size_t index_size = 0;
  for (const auto& [path, file] : index.files())
    for (const auto& s : file.symbols.symbols)
      if (s.kind != "import") {
        ++name_counts[s.name];
        ++index_size;
      }
  const bool large = index_size > LARGE_INDEX;
  auto count_of = [&](const std::string& name) {
    auto it = name_counts.find(name);
    return it == name_counts.end() ? 0u : it->second;
  };

  // 2. Named files.
  std::set<std::string> named_files;
  for (const auto& [path, file] : tree.files()) {
    const std::string_view b = base_name(path);
    bool by_request = contains(request, path);
    // A bare file name is enough only if it has a dot; otherwise a file called like an ordinary
    // word would match too easily.
    if (!by_request && contains(b, ".") && contains(request, b)) {
      const std::string slash_b = "/" + std::string(b);
      const std::string slash_p = "/" + path;
      // Written paths settle which of several equal names is meant. If the request says
      // "src/a/util.py", then "lib/util.py" shares the ending but does not fit and is not named; a
      // bare "util.py" names both.
      bool any_ending = false, one_fits = false;
      for (const auto& m : mentions)
        if (std::string_view(m).ends_with(slash_b)) {
          any_ending = true;
          if (m == path || std::string_view(m).ends_with(slash_p)) one_fits = true;
        }
      by_request = !any_ending || one_fits;
    }
    // Files with a failure location are left to step 4, which picks the symbol at the line instead
    // of the whole file's symbols.
    bool by_output = output && !failure_paths.contains(path) &&
                     (contains(*output, path) || (contains(b, ".") && contains(*output, b)));
    if (by_request || by_output) named_files.insert(path);
  }

  Candidates found;
  // Symbols taken to be the code in question. They lead to tests, areas and used helpers later;
  // the pointers go into the index, which must not change meanwhile.
  std::vector<std::pair<const std::string*, const Symbol*>> seeds;

  // 3. Symbols by name.
  for (const auto& [path, file] : index.files())
    for (const auto& s : file.symbols.symbols) {
      if (s.kind == "import") continue;
      // In a large index an ordinary word would hit too many symbols by chance, so there only
      // identifier-like names count as a request for one.
      const bool in_request = named.contains(s.name) || (!large && request_words.contains(s.name));
      const bool top = !s.parent;
      // A common name yields weak candidates for top-level symbols only and no seeds, so it cannot
      // pull in tests and neighbours of each definition.
      if (in_request && count_of(s.name) >= COMMON_NAME) {
        if (top) add(found, symbol_candidate(path, s, "a common name in the request", 25));
        continue;
      }
      if (large && request_words.contains(s.name) && !named.contains(s.name)) {
        if (top) add(found, symbol_candidate(path, s, "matches words of the request", 25));
        continue;
      }
      if (in_request) {
        add(found, symbol_candidate(path, s, "named in the request", 100));
        seeds.emplace_back(&path, &s);
        continue;
      }
      if (output_words.contains(s.name)) {
        add(found, symbol_candidate(path, s, "named in the test output", 70));
        seeds.emplace_back(&path, &s);
        continue;
      }
      // The weakest link by name: "UrlParser" matches a request with the word "parser". Nested
      // symbols are left out here.
      if (top) {
        const auto parts = name_parts(s.name);
        if (std::any_of(parts.begin(), parts.end(),
                        [&](const std::string& p) { return query_terms.contains(p); }))
          add(found, symbol_candidate(path, s, "matches words of the request", 25));
      }
    }

  // 4. Where the failure points.
  for (const auto& [path, line] : failures) {
    auto it = index.files().find(path);
    if (it == index.files().end()) continue;
    const Symbol* best = nullptr;
    for (const auto& s : it->second.symbols.symbols) {
      if (s.kind == "import" || s.full.start_row > line || s.full.end_row < line) continue;
      // The smallest range that covers the line wins: with a class at bytes 0 to 900 and a method
      // at 200 to 300, the method is taken. On equal size the first one stays.
      if (!best || s.full.end_byte - s.full.start_byte < best->full.end_byte - best->full.start_byte)
        best = &s;
    }
    // A line outside each symbol, such as top-level code, adds no candidate from this step.
    if (!best) continue;
    add(found, symbol_candidate(it->first, *best, "where the failure points", 90));
    seeds.emplace_back(&it->first, best);
  }

  // 5. Named files.
  for (const auto& path : named_files) {
    const IndexedFile* indexed = index.file(path);
    if (indexed && !indexed->symbols.symbols.empty()) {
      // Top-level symbols are offered one by one, so the budget can take part of a large file;
      // nested ones lie inside them.
      for (const auto& s : indexed->symbols.symbols)
        if (!s.parent && s.kind != "import")
          add(found, symbol_candidate(path, s, "in a file the task names", 60));
      continue;
    }
    const std::string* contents = tree.get(path);
    if (contents && contents->size() <= WHOLE_FILE_BYTES && valid_utf8(*contents))
      add(found, file_candidate(path, contents->size(), "file", "a file the task names", 80));
  }

  // 6. Tests of the seeds.
  std::unordered_set<std::string> seed_names;
  for (const auto& [p, s] : seeds) seed_names.insert(s->name);
  // Whether a seed's name occurs in a file's bytes from `from` to `to`. An
  // ASCII file is searched once for all names, its symbols then by range.
  std::vector<std::string_view> seed_list(seed_names.begin(), seed_names.end());
  // The set is built once for the names of all seeds, so the cost of searching a file does not
  // grow with the number of seeds.
  const LiteralSet seed_set(seed_list);
  // An empty name occurs in each text, even an empty range, while the automaton reports matches
  // only after reading a byte. It is therefore answered separately.
  const bool empty_name = seed_names.contains("");
  // Remembers the last file searched. The loop below asks about the symbols of one file in a row,
  // so a single entry is enough.
  const std::string* file_of = nullptr;
  bool file_ascii = false;
  std::vector<std::pair<std::size_t, std::size_t>> hits;  // by start, each with the least end from there on
  auto names_in = [&](const std::string& path, std::uint32_t from, std::uint32_t to) {
    if (empty_name) return true;
    const std::string* contents = tree.get(path);
    if (!contents) return false;
    if (contents != file_of) {
      file_of = contents;
      file_ascii = is_ascii(*contents);
      hits.clear();
      if (file_ascii) {
        seed_set.each_match(*contents, [&](std::size_t a, std::size_t b) { hits.emplace_back(a, b); });
        std::sort(hits.begin(), hits.end());
        // Walks backwards so each entry holds the least end among itself and later starts. Hits
        // (10,30) and (12,15) become (10,15) and (12,15), so for the range 9 to 20 the first entry
        // at or after 9 already shows that a match fits.
        for (std::size_t i = hits.size(); i-- > 1;)
          hits[i - 1].second = std::min(hits[i - 1].second, hits[i].second);
      }
    }
    // `lossy` can change lengths, so offsets found in the file would not fit the repaired text;
    // each symbol's own text is searched instead.
    if (!file_ascii) {
      std::string copy;
      const std::string_view body = source_view(tree, path, from, to, copy);
      return std::any_of(seed_names.begin(), seed_names.end(),
                         [&](const std::string& n) { return contains(body, n); });
    }
    const std::size_t a = std::min<std::size_t>(from, contents->size());
    const std::size_t b = std::clamp<std::size_t>(to, a, contents->size());
    auto it = std::lower_bound(hits.begin(), hits.end(), std::pair<std::size_t, std::size_t>(a, 0));
    return it != hits.end() && it->second <= b;
  };
  if (!seed_names.empty())
    for (const auto& [path, file] : index.files()) {
      if (!is_test_file(path)) continue;
      for (const auto& s : file.symbols.symbols) {
        // A test symbol that shares a seed's name is skipped, since its own definition would count
        // as a mention.
        if (s.kind == "import" || seed_names.contains(s.name)) continue;
        if (s.kind != "class" && s.kind != "method" && s.kind != "function") continue;
        if (names_in(path, s.full.start_byte, s.full.end_byte))
          add(found, symbol_candidate(path, s, "a test of the code in question", 50));
      }
    }

  // 7. Areas and their configuration.
  std::set<std::string> areas;
  for (const auto& [p, s] : seeds) areas.insert(std::string(dir_name(*p)));
  for (const auto& p : named_files) areas.insert(std::string(dir_name(p)));
  if (!areas.empty())
    for (const auto& [path, file] : tree.files()) {
      if (!is_config_name(base_name(path))) continue;
      const auto slash = path.find('/');
      const bool top = slash == std::string::npos || (slash == 0 && path.find('/', 1) == std::string::npos);
      const std::string_view dir = dir_name(path);
      // A folder above an area counts as near: "pkg/Cargo.toml" has the folder "pkg", which begins
      // the area "pkg/src".
      const bool near =
          std::any_of(areas.begin(), areas.end(), [&](const std::string& a) { return a.starts_with(dir); });
      if ((top || near) && file.contents.size() <= WHOLE_FILE_BYTES)
        add(found, file_candidate(path, file.contents.size(), "config", "project configuration", 20));
    }

  // 8. Data files the code or the texts name.
  // The code of the strong candidates, read as one text a line break apart;
  // kept in pieces, as it can be megabytes.
  std::vector<std::string_view> code_text;
  // A deque does not move its elements when it grows at the end, so views into earlier copies stay
  // valid. A vector could move short strings and leave those views dangling.
  std::deque<std::string> copies;
  // Runs after the steps that add seeds, named files and tests, because their strong candidates
  // supply this text. Data files and used symbols added later are not searched in turn.
  for (const auto& c : found.list) {
    if (!c.strong()) continue;
    std::string copy;
    const std::string_view piece = source_view(tree, c.path, c.start, c.end, copy);
    // A non-empty `copy` means `piece` points into it, so the view must be taken again from the
    // string after it has been moved to the deque.
    code_text.push_back(copy.empty() ? piece : std::string_view(copies.emplace_back(std::move(copy))));
  }
  {
    // The code can be megabytes: every name is looked for in one pass.
    std::vector<std::pair<const std::string*, std::size_t>> data_files;
    std::vector<std::string_view> names;
    std::unordered_map<std::string_view, std::size_t> name_at;
    for (const auto& [path, file] : tree.files()) {
      if (index::cst::Lang::from_path(path)) continue;
      const std::string_view b = base_name(path);
      if (is_config_name(b) || !contains(b, ".")) continue;
      if (file.contents.size() > WHOLE_FILE_BYTES || !valid_utf8(file.contents)) continue;
      // Data files with the same base name share one pattern number, and a single mention brings
      // in each of them.
      auto [it, fresh] = name_at.try_emplace(b, names.size());
      if (fresh) names.push_back(b);
      data_files.emplace_back(&path, it->second);
    }
    LiteralSet in_code(names);
    if (!names.empty())
      for (std::size_t i = 0; i < code_text.size(); ++i) {
        // The line break returns the search to a fresh start, so the end of one piece and the
        // beginning of the next do not form a file name.
        if (i > 0) in_code.scan("\n");
        in_code.scan(code_text[i]);
      }
    for (const auto& [path, name] : data_files) {
      // A name found in the request or the output is enough too, even if the code does not mention
      // it.
      if (!in_code.found(name) && !contains(combined, names[name])) continue;
      add(found, file_candidate(*path, tree.get(*path)->size(), "file", "a data file the code names", 45));
    }
  }

  // 9. Used by the code in question.
  {
    // Only the names that could be picked are looked up among the code's
    // words, which can be millions.
    std::vector<std::pair<const std::string*, const Symbol*>> used;
    std::unordered_map<std::string_view, bool> in_code;
    for (const auto& [path, file] : index.files()) {
      const std::string dir(dir_name(path));
      // Only files directly in an area's folder qualify, not those in folders below it.
      if (!areas.contains(dir)) continue;
      for (const auto& s : file.symbols.symbols) {
        if (s.parent || s.kind == "import" || seed_names.contains(s.name)) continue;
        // The same bound as `COMMON_NAME`: six or more definitions make the word too vague to be
        // evidence of use.
        if (count_of(s.name) > 5) continue;
        used.emplace_back(&path, &s);
        in_code.emplace(s.name, false);
      }
    }
    if (!in_code.empty())
      // A line break is no word character: no word spans two pieces.
      for (auto piece : code_text)
        for_each_word(piece, [&](std::string_view w) {
          if (auto it = in_code.find(w); it != in_code.end()) it->second = true;
        });
    // Goes through `used`, not the hash map, so candidates are added in the index's order.
    for (const auto& [path, s] : used)
      if (in_code.at(s->name)) add(found, symbol_candidate(*path, *s, "used by the code in question", 35));
  }

  // 10.
  std::erase_if(found.list, [](const Candidate& c) { return third_party(c.path); });

  // 11. Merge overlapping ranges of one file.
  std::stable_sort(found.list.begin(), found.list.end(), [](const Candidate& a, const Candidate& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.start != b.start) return a.start < b.start;
    // At an equal start the longer range comes first, so a container is in place before the ranges
    // it holds are merged into it.
    return a.end > b.end;
  });
  std::vector<Candidate> merged;
  for (auto& c : found.list) {
    // Ranges that only touch stay separate. A class at 0 to 900 with score 25 and its method at
    // 200 to 300 with score 100 become one range of 0 to 900 with score 100.
    if (!merged.empty() && merged.back().path == c.path && c.start < merged.back().end) {
      Candidate& k = merged.back();
      k.end = std::max(k.end, c.end);
      k.score = std::max(k.score, c.score);
      k.reasons.insert(c.reasons.begin(), c.reasons.end());
      if (k.label != c.label && !contains(k.label, " + ")) k.label = fmt::format("{} + \u2026", k.label);
      // The cut belonged to the first range alone and could hide the part that raised the score,
      // so a merged range is taken whole or left out.
      k.sig_cut.reset();
      continue;
    }
    merged.push_back(std::move(c));
  }

  // 12. Rank.
  std::stable_sort(merged.begin(), merged.end(), [](const Candidate& a, const Candidate& b) {
    // Path and start break ties, so the same input fills the budget in the same order.
    if (a.score != b.score) return a.score > b.score;
    if (a.path != b.path) return a.path < b.path;
    return a.start < b.start;
  });

  // 13, 14. The map first, then the candidates as they fit.
  const std::string& map = facts.map;
  // The map's cost is charged first and without a test, so a map that exceeds the budget alone
  // leaves no room for candidates.
  std::uint64_t used = ceil_quarter(map.size());
  std::uint64_t weak_used = 0;
  // The byte estimate is multiplied by `UNDERCOUNT` before it is compared, so the budget is
  // checked against the corrected size while `used` keeps the plain estimate.
  auto fits = [budget](std::uint64_t cost, std::uint64_t base) {
    return std::floor(static_cast<double>(cost + base) * UNDERCOUNT) <= static_cast<double>(budget);
  };
  auto weak_fits = [budget](std::uint64_t cost, std::uint64_t base) {
    // Weak candidates share a quarter of the budget, in whole tokens: 250 of 1,000. They must also
    // pass `fits`, so this is a ceiling and not a reserve.
    return std::floor(static_cast<double>(cost + base) * UNDERCOUNT) <= static_cast<double>(budget / 4);
  };
  std::vector<ContextSegment> segments;
  std::vector<std::string> omitted;
  // Line numbers from each file's line breaks, found once: most of a large
  // tree's candidates are left out, each named by its line.
  std::unordered_map<const std::string*, std::vector<std::size_t>> breaks;
  auto line_of = [&breaks](const std::string* contents, std::size_t offset) -> std::uint32_t {
    if (!contents) return 1;
    auto [it, fresh] = breaks.try_emplace(contents);
    if (fresh)
      for (std::size_t i = contents->find('\n'); i != std::string::npos; i = contents->find('\n', i + 1))
        it->second.push_back(i);
    const auto& nl = it->second;
    return 1 + static_cast<std::uint32_t>(std::lower_bound(nl.begin(), nl.end(), offset) - nl.begin());
  };
  for (const auto& c : merged) {
    const std::string* contents = tree.get(c.path);
    const std::string_view file = contents ? std::string_view(*contents) : std::string_view();
    auto cost_of = [](std::uint32_t from, std::uint32_t to) -> std::uint64_t {
      // Each segment also pays for its header, so many tiny segments are not nearly free.
      return ceil_quarter(to > from ? to - from : 0) + SEGMENT_HEADER_TOKENS;
    };
    auto passes = [&](std::uint64_t cost) {
      return fits(cost, used) && (c.strong() || weak_fits(cost, weak_used));
    };
    std::optional<std::uint32_t> end;
    bool signature = false;
    std::uint64_t cost = cost_of(c.start, c.end);
    if (passes(cost)) {
      end = c.end;
    } else if (c.sig_cut && passes(cost_of(c.start, *c.sig_cut))) {
      cost = cost_of(c.start, *c.sig_cut);
      end = *c.sig_cut;
      signature = true;
    }
    // One candidate that does not fit does not end the loop; a smaller one of lower rank may still
    // use the space.
    if (!end) {
      omitted.push_back(fmt::format("{}:{} ({})", c.path, line_of(contents, c.start), c.label));
      continue;
    }
    used += cost;
    if (!c.strong()) weak_used += cost;
    ContextSegment seg;
    seg.kind = std::string(c.kind);
    seg.path = c.path;
    seg.label = c.label;
    seg.start_byte = c.start;
    seg.end_byte = *end;
    seg.start_line = line_of(contents, c.start);
    // `end` is exclusive, so the last byte is looked up. Otherwise a range that ends with a line
    // break would claim the following line.
    seg.end_line = line_of(contents, std::max<std::size_t>(c.start, *end > 0 ? *end - 1 : 0));
    // Clamped to the file as it is in the tree; a missing file gives an empty range instead of an
    // out-of-range `substr`.
    const std::size_t from = std::min<std::size_t>(c.start, file.size());
    const std::size_t to = std::clamp<std::size_t>(*end, from, file.size());
    // Taken over the file's raw bytes, not over text repaired for display, and only over the part
    // included.
    seg.source_digest = util::digest_hex(file.substr(from, to - from));
    seg.detail_level = signature ? "signature" : "full";
    seg.truncated = signature;
    std::string reasons;
    for (auto r : c.reasons) {
      if (!reasons.empty()) reasons += "; ";
      reasons += r;
    }
    seg.inclusion_reason = std::move(reasons);
    seg.estimated_tokens = static_cast<std::uint32_t>(cost);
    segments.push_back(std::move(seg));
  }

  // 15-17.
  Selection out;
  // Must come before `segments` and `omitted` are shortened or moved into the manifest below.
  out.text = render(tree, map, segments, omitted);
  auto& m = out.manifest;
  m.tree_digest = facts.tree_digest;
  m.index_version = std::to_string(index.version());
  m.budget_tokens = budget;
  // Measured on the finished text, so it can differ from `used`, which adds up rounded costs and
  // assumed headers.
  m.estimated_tokens = ceil_quarter(out.text.size());
  m.estimate_method = fmt::format(
      "bytes/4 estimate; budget uses \u00d7{} (measured undercount); the provider reports the real size",
      UNDERCOUNT);
  m.segments = std::move(segments);
  // With 450 entries, 400 are kept and a last line says that 50 more were left out, which makes
  // 401.
  if (omitted.size() > KEPT_OMITTED) {
    const std::size_t dropped = omitted.size() - KEPT_OMITTED;
    omitted.resize(KEPT_OMITTED);
    omitted.push_back(fmt::format("\u2026 and {} more", dropped));
  }
  m.omitted = std::move(omitted);
  std::uint32_t lines =
      map.empty() ? 0 : 1 + static_cast<std::uint32_t>(std::count(map.begin(), map.end(), '\n'));
  // A final line break does not open another line: two lines that both end in a break give 3 at
  // first and then 2.
  if (!map.empty() && map.back() == '\n') --lines;
  m.map_lines = lines;
  return out;
}

}  // namespace tarn_engine::agent::sce

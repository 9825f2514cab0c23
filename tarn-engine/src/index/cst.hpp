// Syntax extraction: one source file's bytes in, a flat list of its
// definitions (modules, types, functions, methods, imports and a few more)
// out, with positions, signature text and a digest of each body; and a file's
// syntax errors. Synchronous and without shared state: every call builds and
// frees its own parser, so any number may run at once on different threads.
// Callers on the engine's runtime run it on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn_engine::index::cst {

// The rules of this module; stored with every published index generation.
inline constexpr std::string_view EXTRACTOR_VERSION = "tarn-cst-3";
// Files over this many bytes (a byte-order mark counts) are not parsed.
inline constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;

// The language of a file.
struct Lang {
  enum Value : std::uint8_t { Rust, TypeScript, Tsx, JavaScript, Python };
  Value value = Rust;

  constexpr Lang() = default;
  constexpr Lang(Value v) : value(v) {}  // NOLINT: a Lang is its value
  constexpr bool operator==(const Lang&) const = default;

  // By the text after the last "." of the whole path, ASCII case ignored.
  static std::optional<Lang> from_path(std::string_view path);
  // "rust", "typescript", "tsx", "javascript", "python".
  std::string_view name() const;
  // The grammar version text stored with every indexed file.
  std::string_view grammar_version() const;
};

// How the extraction of one file ended.
enum class ParseState : std::uint8_t { ok, syntax_errors, too_large, timeout, not_utf8 };
std::string_view to_string(ParseState state);

// Rows split at "\n" only; columns in UTF-16 code units from the row start;
// bytes of the file as given (a byte-order mark included), end exclusive.
struct Span {
  std::uint32_t start_row = 0, start_col = 0, end_row = 0, end_col = 0, start_byte = 0, end_byte = 0;
  bool operator==(const Span&) const = default;
};

struct Symbol {
  std::optional<std::uint32_t> parent;  // index into the same file's list
  std::string name;
  std::string qualified_name;
  std::string signature;  // at most 2,000 bytes
  std::string body_digest;
  std::string_view kind;  // one of the fixed kind texts
  Span full;
  Span sig;
  std::optional<Span> name_span;
  std::optional<Span> body;
  std::optional<Span> doc;
  std::uint32_t ordinal = 0;
  bool operator==(const Symbol&) const = default;
};

struct FileSymbols {
  std::vector<Symbol> symbols;  // every parent before its children, siblings in source order
  std::uint32_t error_nodes = 0;
  bool depth_limited = false;
  Lang lang;
  ParseState state = ParseState::ok;
};

// Never fails: trouble becomes the state ("too_large", "not_utf8", "timeout",
// each with nothing extracted). The budget covers parsing, walking and numbering.
FileSymbols extract(Lang lang, std::span<const std::uint8_t> bytes, std::chrono::nanoseconds budget);
FileSymbols extract(Lang lang, std::string_view bytes, std::chrono::nanoseconds budget);

struct SyntaxNote {
  std::uint32_t line = 0;  // 1-based
  std::string excerpt;     // the line's first 120 characters, trimmed
  bool operator==(const SyntaxNote&) const = default;
};
struct SyntaxErrors {
  std::uint32_t total = 0;
  std::vector<SyntaxNote> notes;  // by line, then excerpt
};

// None when the bytes are over 1 MiB, are not UTF-8, or parsing ran past the budget.
std::optional<SyntaxErrors> syntax_errors(Lang lang, std::string_view bytes, std::chrono::nanoseconds budget,
                                          std::size_t max_notes);

// The longest prefix of at most 200 bytes that ends on a character boundary.
std::string clip(std::string_view text);

// The node kinds and (kind, field) pairs the classification reads in one
// grammar, so that tests can hold them against the grammar's node types.
struct GrammarNames {
  std::vector<std::string_view> kinds;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};
GrammarNames names_used(Lang lang);

namespace detail {
// Which stage of an extraction asks for the time.
enum class Phase : std::uint8_t { parse, walk, number };
// Lets tests run out of time at a chosen stage.
struct TestClock {
  virtual ~TestClock() = default;
  virtual std::chrono::steady_clock::time_point now(Phase phase) = 0;
};
FileSymbols extract(Lang lang, std::string_view bytes, std::chrono::nanoseconds budget, TestClock* clock);
}  // namespace detail

}  // namespace tarn_engine::index::cst

/*
 * Serves reading, listing, searching, writing, editing and deleting over a path-ordered map of
 * files, and outlines source files too long to show whole. Folders are not stored: one exists only
 * as the common start of some file paths, so folder lookups go to the first key at or after
 * "folder/". Calls that change the tree pass writable_path, make all their refusals, then call
 * changing and only then touch files_, so a refused call leaves the map as it was. Output that
 * hits a limit says in its text how much was left out or which lines it covers.
 */
#include "tarn-engine/src/agent/turns/tree.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "tarn-engine/src/agent/turns/gitignore.hpp"
#include "tarn-engine/src/index/cst.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::agent::tree {

namespace {

// Passing either bound makes a file large: 601 short lines do, and so do 41,000 bytes on ten
// lines. Exactly 40,960 bytes on 600 lines is still small.
constexpr std::size_t LARGE_BYTES = 40'960;
constexpr std::uint64_t LARGE_LINES = 600;
// The most lines a ranged read returns. A file that is not large has at most 600 lines, so this
// only cuts ranges in large ones.
constexpr std::uint64_t WINDOW = 2'000;
constexpr std::size_t LIST_LIMIT = 1'000;
constexpr std::size_t SEARCH_LIMIT = 200;
constexpr std::size_t SEARCH_LINE_BYTES = 300;
constexpr std::size_t OUTLINE_LIMIT = 400;
// RE2's memory budget for the compiled pattern and its matching caches. A pattern too big to
// compile within it comes back from search as an invalid pattern.
constexpr std::int64_t REGEX_MEMORY = 1'048'576;

// The path check's message alone: its code and details mean nothing to the model.
std::expected<std::string, std::string> checked(std::string_view path, bool allow_empty) {
  auto ok = paths::validate(path, allow_empty);
  if (!ok) return std::unexpected(ok.error().message);
  return std::move(*ok);
}

// Lines after each "\n", each keeping it; a last line without one counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" gives "a\n" and "b"; "a\n" gives
  // one line, and empty text gives none.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

using util::trim_end;

std::size_t char_floor(std::string_view s, std::size_t at) {
  // Moves back to the start of a UTF-8 character, whose later bytes all look like 10xxxxxx. With a
  // two-byte character at 299 and 300, a cut at 300 becomes 299, so no character is split.
  if (at >= s.size()) return s.size();
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool has_under(const TaskTree::Map& files, std::string_view folder) {
  // The slash keeps "src" from matching "src2/a.c". Keys are sorted, so if any path starts with
  // the prefix, the first one not below it does.
  std::string prefix = std::string(folder) + "/";
  auto it = files.lower_bound(prefix);
  return it != files.end() && it->first.starts_with(prefix);
}

}  // namespace

TaskTree TaskTree::from_entries(std::vector<FileEntry> entries) {
  return TaskTree(FileTree::from_entries(std::move(entries)));
}

Answer TaskTree::writable_path(std::string_view path) {
  auto p = checked(path, false);
  if (!p) return p;
  // The policy is asked about the path the check returned, not the raw argument, and that same
  // path is what callers go on to use as the key.
  if (auto reason = snapshots::exclusion_reason(*p))
    return std::unexpected(fmt::format("{} is not writable ({})", *p, *reason));
  return p;
}

Answer TaskTree::read(std::string_view path_in, std::optional<std::uint64_t> start_line,
                      std::optional<std::uint64_t> end_line) const {
  auto p = checked(path_in, false);
  if (!p) return p;
  const std::string& path = *p;
  // Asked before the lookup, so an excluded path gets this answer whether or not the tree holds
  // it.
  if (snapshots::exclusion_reason(path))
    return std::unexpected(fmt::format("{} is excluded from the task", path));
  const std::string* contents = get(path);
  if (!contents) return std::unexpected(fmt::format("{} does not exist", path));
  if (!text::valid_utf8(*contents)) return std::unexpected(fmt::format("{} is not UTF-8 text", path));
  auto lines = split_lines(*contents);
  if (lines.empty()) return fmt::format("{}: (empty file)", path);
  const std::uint64_t n = lines.size();
  const bool large = contents->size() > LARGE_BYTES || n > LARGE_LINES;
  const bool ranged = start_line || end_line;
  // A large file asked for without a range answers with its outline. When there is none, the code
  // goes on and shows the first 600 lines.
  if (large && !ranged) {
    if (auto o = outline(path, *contents, n)) return std::move(*o);
  }
  // Lines count from 1; a start of 0 is taken as 1.
  std::uint64_t start = start_line && *start_line > 1 ? *start_line : 1;
  // With start at most n from here on, the sum below cannot wrap even for a huge start_line. In a
  // file of 5,000 lines, start 3,000 gives 3,000 to 4,999.
  if (start > n) return std::unexpected(fmt::format("{} has {} lines", path, n));
  std::uint64_t window = large && !ranged ? LARGE_LINES : WINDOW;
  std::uint64_t end = std::min(start + window - 1, n);
  if (end_line) end = std::min(end, *end_line);
  // An end before the start shows the header alone.
  std::string out = fmt::format("{} (lines {}-{} of {}):\n", path, start, end, n);
  for (std::uint64_t i = start; i <= end; ++i) {
    std::string_view line = lines[i - 1];
    out += fmt::format("{:>5}\t{}", i, line);
    // Only a last line without a newline needs one added; the others carry their own.
    if (!line.ends_with('\n')) out += '\n';
  }
  return out;
}

std::optional<std::string> outline(std::string_view path, std::string_view contents, std::uint64_t lines) {
  auto lang = index::cst::Lang::from_path(path);
  if (!lang) return std::nullopt;
  auto symbols = index::cst::extract(*lang, contents, std::chrono::nanoseconds(500'000'000));
  static constexpr std::array<std::string_view, 8> KINDS = {"function", "method", "class",     "struct",
                                                            "enum",     "trait",  "interface", "impl"};
  std::string body;
  std::size_t shown = 0, more = 0;
  const auto& list = symbols.symbols;
  for (const auto& s : list) {
    if (std::find(KINDS.begin(), KINDS.end(), s.kind) == KINDS.end()) continue;
    std::size_t depth = 0;
    // Every ancestor counts, even one of a kind that is not listed. A method in a class has depth
    // 1 and is indented by two spaces; anything deeper is dropped.
    for (auto parent = s.parent; parent && *parent < list.size(); parent = list[*parent].parent) ++depth;
    if (depth > 1) continue;
    if (shown == OUTLINE_LIMIT) {
      ++more;
      continue;
    }
    ++shown;
    std::uint32_t end = s.full.end_row + 1;
    // Rows count from 0, and an end at column 0 means the definition stopped with the row before.
    // Rows 4 to 9 print as 5-9 when end_col is 0, and as 5-10 otherwise.
    if (s.full.end_col == 0 && s.full.end_row > s.full.start_row) end = s.full.end_row;
    body += fmt::format("{:>6}-{:<6}{}{} {}\n", s.full.start_row + 1, end, std::string(depth * 2, ' '),
                        s.kind, s.name);
  }
  // Null tells read to fall back to showing lines.
  if (shown == 0) return std::nullopt;
  if (more) body += fmt::format("… {} more definitions\n", more);
  return fmt::format(
      "{} has {} lines, too long to read whole. Its definitions, with their lines:\n{}Read the lines you "
      "need "
      "with start_line and end_line.\n",
      path, lines, body);
}

Answer TaskTree::list(std::string_view folder_in) const {
  while (folder_in.ends_with('/')) folder_in.remove_suffix(1);
  auto p = checked(folder_in, true);
  if (!p) return p;
  // The root gets an empty prefix, which every path starts with. A file's own path becomes
  // "a.txt/", so listing a file finds nothing under it.
  std::string prefix = p->empty() ? std::string() : *p + "/";
  std::string out;
  std::size_t count = 0;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    // Counting goes on past the limit so that the last line can give the exact remainder: 1,003
    // files print 1,000 lines and "3 more".
    if (count < LIST_LIMIT) out += fmt::format("{} ({} bytes)\n", it->first, it->second.contents.size());
    ++count;
  }
  if (count > LIST_LIMIT) out += fmt::format("… {} more files not shown\n", count - LIST_LIMIT);
  if (count == 0) {
    if (files_.empty()) return std::string("(the workspace is empty)");
    return fmt::format("(no files under {})", *p);
  }
  return out;
}

Answer TaskTree::search(std::string_view pattern, std::optional<std::string_view> path) const {
  RE2::Options options;
  options.set_max_mem(REGEX_MEMORY);
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return std::unexpected(fmt::format("invalid pattern: {}", re.error()));
  std::string scope;
  if (path) {
    std::string_view s = *path;
    while (s.ends_with('/')) s.remove_suffix(1);
    // An empty path, or one of slashes alone, leaves the scope empty and searches the whole tree.
    if (!s.empty()) {
      auto p = checked(s, false);
      if (!p) return p;
      scope = std::move(*p);
      if (!files_.contains(scope) && !has_under(files_, scope))
        return std::unexpected(fmt::format("{} is neither a file nor a directory of the workspace", scope));
    }
  }
  std::string out;
  std::size_t matches = 0;
  auto visit = [&](const std::string& file_path, const File& file) {
    // Files that are not UTF-8 are skipped without a word in the answer; the cut with char_floor
    // below relies on valid text.
    if (!text::valid_utf8(file.contents)) return;
    std::string_view text = file.contents;
    std::size_t at = 0, number = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      std::size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(at, end - at);
      // Without this, a pattern ending in "$" would miss lines that end in "\r\n". Each line is
      // matched alone, so no match can span two.
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++number;
      at = nl == std::string_view::npos ? text.size() : nl + 1;
      if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) continue;
      if (matches < SEARCH_LIMIT) {
        std::string_view shown = trim_end(line);
        std::string cut(shown);
        if (shown.size() > SEARCH_LINE_BYTES)
          cut = std::string(shown.substr(0, char_floor(shown, SEARCH_LINE_BYTES))) + "…";
        out += fmt::format("{}:{}: {}\n", file_path, number, cut);
      }
      // Counts matching lines, not occurrences, and also those past the limit.
      ++matches;
    }
  };
  if (scope.empty()) {
    for (const auto& [p, f] : files_) visit(p, f);
  } else {
    // The scope may name a file, a folder, or both lookups may be tried: the exact key first, then
    // the paths below it.
    if (auto it = files_.find(scope); it != files_.end()) visit(it->first, it->second);
    std::string prefix = scope + "/";
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it)
      visit(it->first, it->second);
  }
  if (matches == 0) return std::string("no matches");
  if (matches > SEARCH_LIMIT)
    out += fmt::format("… {} more matches not shown; narrow the pattern\n", matches - SEARCH_LIMIT);
  return out;
}

Answer TaskTree::write(std::string_view path_in, std::string contents) {
  auto p = writable_path(path_in);
  if (!p) return p;
  const std::string& path = *p;
  if (contents.size() > MAX_WRITE_BYTES) return std::unexpected(std::string("content exceeds 1 MiB"));
  // A path cannot be both file and folder. This refuses a file where a folder is, and the loop
  // below refuses a folder where a file is: for "a/b/c.txt" it looks up "a/b", then "a".
  if (has_under(files_, path)) return std::unexpected(fmt::format("{} is a directory", path));
  for (auto cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
    std::string_view ancestor = std::string_view(path).substr(0, cut);
    if (files_.contains(ancestor)) return std::unexpected(fmt::format("{} is a file", ancestor));
    if (cut == 0) break;
  }
  // Taken now because contents is moved away before the answer is built.
  std::size_t size = contents.size();
  changing(path);
  auto it = files_.find(path);
  bool existed = it != files_.end();
  // Overwriting replaces the contents alone, so the file keeps its mode; only a new one gets
  // NEW_FILE_MODE.
  if (existed)
    it->second.contents = snapshots::SharedBytes(std::move(contents));
  else
    files_.emplace(path, File{snapshots::SharedBytes(std::move(contents)), NEW_FILE_MODE});
  return fmt::format("{} {} ({} bytes)", existed ? "overwrote" : "created", path, size);
}

Answer TaskTree::edit(std::string_view path_in, std::string_view old_string, std::string_view new_string,
                      bool replace_all) {
  auto p = writable_path(path_in);
  if (!p) return p;
  const std::string& path = *p;
  auto it = files_.find(path);
  if (it == files_.end()) return std::unexpected(fmt::format("{} does not exist; use write_file", path));
  const std::string& text = it->second.contents;
  if (!text::valid_utf8(text)) return std::unexpected(fmt::format("{} is not UTF-8 text", path));
  // An empty needle is found at every position and the loop below would never advance.
  if (old_string.empty()) return std::unexpected(std::string("old_string is empty"));
  if (old_string == new_string) return std::unexpected(std::string("old_string and new_string are the same"));
  std::size_t count = 0;
  // Occurrences are counted without overlap, just as the replacing loop steps: "aa" occurs twice
  // in "aaaa" and once in "aaa".
  for (auto at = text.find(old_string); at != std::string::npos;
       at = text.find(old_string, at + old_string.size()))
    ++count;
  if (count == 0)
    return std::unexpected(
        fmt::format("old_string was not found in {}; read the file and copy it exactly", path));
  if (count > 1 && !replace_all)
    return std::unexpected(fmt::format(
        "old_string occurs {} times in {}; add surrounding lines to make it unique or set replace_all", count,
        path));
  // The exact final size: 100 bytes with two 5-byte matches replaced by 8 bytes give 100 - 10 + 16
  // = 106.
  std::size_t grown = text.size() - count * old_string.size() + count * new_string.size();
  if (grown > MAX_WRITE_BYTES) return std::unexpected(std::string("the file would exceed 1 MiB"));
  std::string out;
  out.reserve(grown);
  std::size_t from = 0;
  // The search runs over the old text from behind each match, so a new_string that contains
  // old_string is not replaced again.
  for (auto at = text.find(old_string); at != std::string::npos; at = text.find(old_string, from)) {
    out.append(text, from, at - from);
    out.append(new_string);
    from = at + old_string.size();
  }
  out.append(text, from, std::string::npos);
  // `text` refers to the contents replaced on the next line, so `out` has to be complete by now.
  changing(path);
  it->second.contents = snapshots::SharedBytes(std::move(out));
  return fmt::format("edited {} ({} replacement{})", path, count, count == 1 ? "" : "s");
}

Answer TaskTree::delete_(std::string_view path_in) {
  auto p = writable_path(path_in);
  if (!p) return p;
  auto it = files_.find(*p);
  if (it == files_.end()) return std::unexpected(fmt::format("{} does not exist", *p));
  changing(*p);
  files_.erase(it);
  return fmt::format("deleted {}", *p);
}

// Builds a matcher for this one answer; for many paths take one from ignore_matcher and reuse it.
bool TaskTree::ignored(std::string_view path) const { return ignore_matcher().ignored(path); }

gitignore::Matcher TaskTree::ignore_matcher() const {
  return gitignore::Matcher([this](std::string_view file) { return get(file); });
}

}  // namespace tarn_engine::agent::tree

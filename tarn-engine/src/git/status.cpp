/*
 * Turns git's NUL-separated status output into lists of changed paths with one-letter codes, and
 * answers small questions about paths and the git folder. Both parsers cut the raw bytes into
 * records first and then make the text valid UTF-8, so the paths they return are owned copies. The
 * version 2 parser also reads the branch headers and marks likely secrets; the version 1 parser
 * gives bare pairs. Both walk by index, because a rename takes up two records.
 */
#include "tarn-engine/src/git/status.hpp"

#include <sys/stat.h>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::git {

namespace {

// The pieces point into `raw`, which must outlive them. Empty pieces are dropped, and a last piece
// without its NUL is kept: "a", NUL, NUL, "b" gives "a" and "b".
std::vector<std::string_view> records(std::string_view raw) {
  std::vector<std::string_view> out;
  while (!raw.empty()) {
    auto nul = raw.find('\0');
    std::string_view piece = raw.substr(0, nul);
    if (!piece.empty()) out.push_back(piece);
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return out;
}

// Splits at spaces into at most n fields, the last taking the rest.
std::vector<std::string_view> fields(std::string_view s, std::size_t n) {
  std::vector<std::string_view> out;
  // Stopping one field short keeps a path with spaces whole: "a b c d" with n = 3 gives "a", "b"
  // and "c d".
  while (out.size() + 1 < n) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

tarn_domain::api::GitChange change(std::string_view path, std::optional<std::string> from, std::string code) {
  return {.path = without_trailing_slashes(path),
          .from = std::move(from),
          .code = std::move(code),
          .secret = looks_secret(path)};
}

bool exists(const std::string& path) {
  struct stat st;
  // Not following links means that a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps `v` far below the 64-bit range, however long the text:
    // "4294967295" passes, "4294967296" gives none.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Status parse_status(std::string_view raw) {
  Status status;
  const auto recs = records(raw);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::string rec = tarn_domain::json::lossy_utf8(recs[i]);
    std::string_view r = rec;
    if (r.starts_with("# ")) {
      std::string_view rest = r.substr(2);
      auto sp = rest.find(' ');
      std::string_view key = rest.substr(0, sp);
      std::string_view value = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      if (key == "branch.oid") {
        if (value != "(initial)") status.oid = std::string(value);
      } else if (key == "branch.head") {
        if (value != "(detached)") status.head = std::string(value);
      } else if (key == "branch.upstream") {
        status.upstream = std::string(value);
      } else if (key == "branch.ab") {
        auto sp2 = value.find(' ');
        std::string_view a = value.substr(0, sp2);
        std::string_view b = sp2 == std::string_view::npos ? std::string_view() : value.substr(sp2 + 1);
        while (a.starts_with('+')) a.remove_prefix(1);
        while (b.starts_with('-')) b.remove_prefix(1);
        status.compared = true;
        status.ahead = parse_u32(a).value_or(0);
        status.behind = parse_u32(b).value_or(0);
      }
      continue;
    }
    if (r.starts_with('1')) {
      auto f = fields(r, 9);
      if (f.size() < 9) continue;
      std::string_view xy = f[1];
      char x = xy.empty() ? '\0' : xy[0];
      char y = xy.size() > 1 ? xy[1] : '\0';
      // A deletion on either side wins over an addition, so "AD" gives "D", "AM" gives "A" and
      // ".M" gives "M".
      std::string code = (x == 'D' || y == 'D') ? "D" : x == 'A' ? "A" : "M";
      status.changes.push_back(change(f[8], std::nullopt, std::move(code)));
    } else if (r.starts_with('2')) {
      std::optional<std::string> before;
      // The old path is a record of its own. It is taken before the field check, so that a
      // malformed entry's old path is not read as the next entry.
      if (i + 1 < recs.size()) before = tarn_domain::json::lossy_utf8(recs[++i]);
      auto f = fields(r, 10);
      if (f.size() < 10) continue;
      // A copy is shown as an added file, without the path it came from.
      const bool rename = !f[1].empty() && f[1][0] == 'R';
      status.changes.push_back(change(f[9], rename ? before : std::nullopt, rename ? "R" : "A"));
    } else if (r.starts_with('u')) {
      auto f = fields(r, 11);
      if (f.size() < 11) continue;
      status.changes.push_back(change(f[10], std::nullopt, "C"));
    } else if (r.starts_with('?')) {
      if (r.size() < 2) continue;
      status.changes.push_back(change(r.size() > 2 ? r.substr(2) : std::string_view(), std::nullopt, "U"));
    }
  }
  return status;
}

std::vector<std::pair<std::string, std::string>> parse_porcelain(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto recs = records(raw);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::string_view piece = recs[i];
    if (piece.size() < 4) continue;
    const char x = piece[0], y = piece[1];
    std::string path = without_trailing_slashes(tarn_domain::json::lossy_utf8(piece.substr(3)));
    // Here too the old path follows as its own record and must be skipped.
    if ((x == 'R' || x == 'C') && i + 1 < recs.size()) ++i;
    std::string code;
    // Conflicts are both sides adding, both deleting, or either being "U"; they give "C".
    // Otherwise " D" gives "D", "AM" gives "A", and a copy "C " falls to "M".
    if (x == '?')
      code = y == 'U' ? "C" : y == 'D' ? "D" : y == '?' ? "U" : "M";
    else if (x == 'U')
      code = "C";
    else if (y == 'A' && x == 'A')
      code = "C";
    else if (y == 'D')
      code = x == 'D' ? "C" : "D";
    else if (y == 'U')
      code = "C";
    else
      code = x == 'A' ? "A" : x == 'D' ? "D" : x == 'R' ? "R" : "M";
    out.emplace_back(std::move(path), std::move(code));
  }
  return out;
}

bool looks_secret(std::string_view path) {
  const auto slash = path.rfind('/');
  return snapshots::looks_secret_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> operation_of(const std::string& git_dir) {
  // The rebase folders come first, so a rebase is named even when another marker lies beside them.
  if (exists(git_dir + "/rebase-merge") || exists(git_dir + "/rebase-apply")) return "rebase";
  if (exists(git_dir + "/MERGE_HEAD")) return "merge";
  if (exists(git_dir + "/CHERRY_PICK_HEAD")) return "cherry-pick";
  if (exists(git_dir + "/REVERT_HEAD")) return "revert";
  return std::nullopt;
}

}  // namespace tarn_engine::git

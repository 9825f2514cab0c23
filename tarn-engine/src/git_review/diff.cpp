/*
 * Turns a choice of source (staged, unstaged, uncommitted or against a branch) into a list of
 * changed files with hunks, counts and ids. Git runs twice with the same base arguments: first for
 * raw records and line counts, then for patch text of the files that aren't too long, and the two
 * are joined by path. New files that git doesn't track yet are entered in a scratch copy of the
 * index, so the diff covers them while the repository's own index is left as it was. The parsers
 * work on views, so the git output they cut up has to outlive their results.
 */
#include "tarn-engine/src/git_review/diff.hpp"

#include <blake3.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/git/status.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::git_review {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
using git::refuse;
using git::refuse_with;
using git::Repo;
using tarn_domain::json::lossy_utf8;

namespace {

constexpr std::size_t FILES_SHOWN = 1000;
// Untracked paths past this number are neither sized nor shown; they are just counted in
// NewFiles::skipped.
constexpr std::size_t UNTRACKED_EXAMINED = 256;
// In bytes, and exclusive: a file of exactly 2 MiB still counts as small.
constexpr std::uint64_t NEW_FILE_LIMIT = 2097152;
// Added and removed lines together: 3000 + 2000 still gets its patch, 3000 + 2001 does not.
constexpr std::uint64_t CHANGED_LINES_LIMIT = 5000;
// A budget shared by the whole response, not a limit for one file; source_diff draws it down file
// by file.
constexpr std::size_t HUNK_LINES_SHOWN = 60000;
// Fallback for empty_tree when git can't compute the id itself.
constexpr std::string_view EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The pieces keep their newline, so their sizes add up to the size of the text; sections relies on
// that to track its byte position. A last line without a newline is still returned.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// Takes off one "\n" and then one "\r", so "index a..b\r\n" becomes "index a..b". Meant for
// matching header lines; hunk content must keep its "\r".
std::string_view without_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Size and modification time, links followed; empty when unreadable.
std::string stamp(const std::string& root, const std::string& path) {
  struct stat st;
  if (::stat((root + "/" + path).c_str(), &st) != 0) return "";
  return fmt::format("{}:{}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Feeds the id of an entry without patch text, so the three cases must stay distinct: "none" for
// no record, "binary" for a record without numbers, otherwise for example "3,1".
std::string counts_text(const LineCounts& counts, const std::string& path) {
  auto it = counts.find(path);
  if (it == counts.end()) return "none";
  if (!it->second) return "binary";
  return fmt::format("{},{}", it->second->first, it->second->second);
}

// Without a scratch, git reads the repository's own index. GIT_OPTIONAL_LOCKS=0 keeps a diff from
// locking the index merely to refresh it, which could get in the way of a git command run by the
// user.
git::EnvList diff_env(const std::optional<Scratch>& scratch) {
  git::EnvList env;
  if (scratch) env.emplace_back("GIT_INDEX_FILE", lossy_utf8(scratch->path().string()));
  env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  return env;
}

// Before the first commit there is no HEAD to compare with; diffing against the empty tree makes
// the files come out as added. Hashing empty input gives the id in the repository's own object
// format, which a fixed constant can't do.
asio::awaitable<std::string> empty_tree(const Repo& repo) {
  auto hashing = repo.run({"hash-object", "-t", "tree", "--stdin"}, {}, std::string(), git::GIT_TIMEOUT);
  auto out = co_await std::move(hashing);
  if (out && out->ok && !out->text().empty()) co_return out->text();
  co_return std::string(EMPTY_TREE);
}

// Small files are entered in the scratch index and come back through git's diff; large ones are
// merely listed, and source_diff adds entries for them by hand. The scratch is empty when there is
// no small file.
struct NewFiles {
  std::optional<Scratch> scratch;
  std::set<std::string> small;
  std::vector<std::string> large;
  std::uint32_t skipped = 0;
};

// Which of the paths are regular files over the new-file limit (links not followed).
std::vector<bool> large_files(std::string root, std::vector<std::string> paths) {
  // One flag per path in the same order, since untracked_index reads both lists by one position. A
  // path that can't be read gets false, and so does a symlink, whatever the size of its target.
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    struct stat st;
    out.push_back(::lstat((root + "/" + p).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<std::uint64_t>(st.st_size) > NEW_FILE_LIMIT);
  }
  return out;
}

std::error_code copy_index(fs::path from, fs::path to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec;
}

// Lists the untracked files, splits them by size and registers the small ones with intent-to-add
// in a scratch index. Such an entry records the path without its content, which is enough for git
// diff to show the whole file as new.
asio::awaitable<Result<NewFiles>> untracked_index(const Repo& repo) {
  NewFiles files;
  auto listing =
      repo.git({"ls-files", "--others", "--exclude-standard", "-z"}, git::Mode::read, git::listing_limit());
  auto listed_r = co_await std::move(listing);
  auto listed = CO_TRY(std::move(listed_r));
  // Cut output may end in the middle of a path, so no part of the list is used.
  if (listed.cut) co_return std::unexpected(refuse("There are too many new files to show."));
  std::vector<std::string> paths;
  std::string_view rest = listed.out;
  while (!rest.empty()) {
    auto z = rest.find('\0');
    // With -z, paths arrive unquoted and end in NUL: "a\0b\0" gives a and b, and the final NUL
    // adds no empty path.
    if (auto piece = rest.substr(0, z); !piece.empty()) paths.push_back(lossy_utf8(piece));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  if (paths.size() > UNTRACKED_EXAMINED) {
    // With 300 untracked files, 256 are kept and skipped becomes 44. It has to be computed before
    // the resize.
    files.skipped = static_cast<std::uint32_t>(paths.size() - UNTRACKED_EXAMINED);
    paths.resize(UNTRACKED_EXAMINED);
  }
  auto sizing = runtime::run_blocking(&large_files, repo.root, paths);
  const std::vector<bool> large = co_await std::move(sizing);
  std::vector<std::string> small;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (large[i])
      files.large.push_back(paths[i]);
    else
      small.push_back(paths[i]);
  }
  // No scratch is made here, so diff_env leaves GIT_INDEX_FILE out.
  if (small.empty()) co_return files;
  auto making = make_scratch_async(repo.git_dir, "vireo-diff-");
  auto made = co_await std::move(making);
  files.scratch.emplace(CO_TRY(std::move(made)));
  // The paths go in through stdin, NUL-separated, which keeps them off the command line and lets
  // names contain newlines.
  auto adding = repo.run({"add", "--intent-to-add", "--pathspec-from-file=-", "--pathspec-file-nul"},
                         {{"GIT_INDEX_FILE", lossy_utf8(files.scratch->path().string())}}, git::nul(small),
                         git::GIT_TIMEOUT);
  auto added_r = co_await std::move(adding);
  auto added = CO_TRY(std::move(added_r));
  if (!added.ok)
    co_return std::unexpected(refuse_with("Couldn't list the new files.", "git", added.output()));
  // Filled after git has accepted the paths; source_diff uses this set to tell an untracked file
  // from one that was staged as new, as git reports both with status A.
  files.small.insert(small.begin(), small.end());
  co_return files;
}

}  // namespace

// The strings are taken by value because the coroutine doesn't start until it is awaited, when a
// temporary passed by the caller, such as a prefix literal turned into a string, is already gone.
asio::awaitable<Result<Scratch>> make_scratch_async(std::string git_dir, std::string prefix) {
  Scratch scratch(fs::path(git_dir) / (prefix + util::new_id("ix") + ".index"));
  const fs::path index = fs::path(git_dir) / "index";
  struct stat st;
  // A repository where nothing was ever staged may have no index file. That is no error: the copy
  // is skipped and git starts from an empty index at the scratch path.
  if (::stat(index.c_str(), &st) == 0) {
    auto copying = runtime::run_blocking(&copy_index, index, scratch.path());
    if (auto ec = co_await std::move(copying))
      co_return std::unexpected(refuse(fmt::format("Couldn't read the index: {}.", ec.message())));
  }
  co_return scratch;
}

// Reads the NUL-ended records that --raw -z puts first, such as ":100644 100644 <old> <new> M"
// followed by a path, and returns the remaining bytes as a view into the input. A record missing
// one of its NULs ends the loop without becoming an entry.
std::pair<std::vector<RawEntry>, std::string_view> split_raw(std::string_view bytes) {
  std::vector<RawEntry> entries;
  std::size_t pos = 0;
  auto next = [&](std::size_t from, std::string_view& out) {
    auto z = bytes.find('\0', from);
    if (z == std::string_view::npos) return std::string_view::npos;
    out = bytes.substr(from, z - from);
    return z + 1;
  };
  while (pos < bytes.size() && bytes[pos] == ':') {
    std::string_view header, first, second;
    std::size_t p = next(pos, header);
    if (p == std::string_view::npos) break;
    RawEntry e;
    e.raw = lossy_utf8(header);
    std::vector<std::string_view> f;
    std::string_view h = header.substr(1);
    while (true) {
      auto sp = h.find(' ');
      f.push_back(h.substr(0, sp));
      if (sp == std::string_view::npos) break;
      h.remove_prefix(sp + 1);
    }
    e.old_mode = std::string(f[0]);
    e.new_mode = f.size() > 1 ? std::string(f[1]) : "";
    // The fifth field may carry a similarity score: "R087" is reduced to 'R'. A header with too
    // few fields is treated as a modification.
    e.status = f.size() >= 5 && !f[4].empty() ? f[4][0] : 'M';
    p = next(p, first);
    if (p == std::string_view::npos) break;
    // Copies and renames are followed by two paths, the old one first. Reading just one would take
    // the new path for the start of the next record.
    if (e.status == 'C' || e.status == 'R') {
      p = next(p, second);
      if (p == std::string_view::npos) break;
      e.from = lossy_utf8(first);
      e.path = lossy_utf8(second);
    } else {
      e.path = lossy_utf8(first);
    }
    entries.push_back(std::move(e));
    pos = p;
  }
  while (pos < bytes.size() && bytes[pos] == '\0') ++pos;
  // The loop above skips separating NULs, so the remainder starts right at the first count record
  // or the patch text.
  return {std::move(entries), bytes.substr(pos)};
}

// Parses --numstat -z records such as "3\t1\tsrc/a.cpp" into counts keyed by the new path. Records
// without two tabs are passed over, and a path that occurs twice keeps its last counts.
LineCounts numstat_counts(std::string_view rest) {
  std::vector<std::string> records;
  while (!rest.empty()) {
    auto z = rest.find('\0');
    records.push_back(lossy_utf8(rest.substr(0, z)));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  LineCounts counts;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view r = records[i];
    auto t1 = r.find('\t');
    if (t1 == std::string_view::npos) continue;
    auto t2 = r.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    auto added = git::parse_u32(r.substr(0, t1));
    auto removed = git::parse_u32(r.substr(t1 + 1, t2 - t1 - 1));
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pair;
    // Binary files have "-" in place of both numbers; neither parses, and the empty pair is what
    // marks the file as binary later on.
    if (added && removed) pair.emplace(*added, *removed);
    std::string key(r.substr(t2 + 1));
    // A rename leaves the path field empty and puts the old and new paths in the next two records.
    // With "3\t1\t" at i = 0, the key is records[2], and i moves to 2 so that neither path is read
    // as counts.
    if (key.empty()) {
      if (i + 2 >= records.size()) break;
      key = records[i + 2];
      i += 2;
    }
    counts[key] = pair;
  }
  return counts;
}

// Cuts the patch at its per-file header lines and drops anything before the first. File content
// can't be mistaken for a header, because lines within a hunk begin with a space, a sign or a
// backslash. The views point into the patch.
std::vector<std::string_view> sections(std::string_view patch) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos, pos = 0;
  for (auto line : lines_with_ends(patch)) {
    if (line.starts_with("diff --git ") || line.starts_with("diff --cc ") ||
        line.starts_with("* Unmerged path ")) {
      if (start != std::string_view::npos) out.push_back(patch.substr(start, pos - start));
      start = pos;
    }
    pos += line.size();
  }
  if (start != std::string_view::npos) out.push_back(patch.substr(start));
  return out;
}

// "-12,5" gives {12, 5}. Git leaves out a count of one, so "+7" gives {7, 1}; a number that
// doesn't parse becomes 0.
std::pair<std::uint32_t, std::uint32_t> range(std::string_view side) {
  while (!side.empty() && (side.front() == '-' || side.front() == '+')) side.remove_prefix(1);
  auto comma = side.find(',');
  if (comma == std::string_view::npos) return {git::parse_u32(side).value_or(0), 1};
  return {git::parse_u32(side.substr(0, comma)).value_or(0),
          git::parse_u32(side.substr(comma + 1)).value_or(0)};
}

// Lines before the first "@@ " form the head, which hunk_patch needs to rebuild a patch; later
// ones go to the latest hunk. A combined diff opens its hunks with "@@@", which doesn't match, so
// its text stays in the head and yields no hunks.
std::pair<std::string, std::vector<Hunk>> parse_section(std::string_view section) {
  std::string head;
  std::vector<Hunk> hunks;
  for (auto line : lines_with_ends(section)) {
    std::string_view bare = line;
    // Just the "\n" goes. A "\r" belongs to the file's content, and a patch rebuilt without it
    // would no longer match a file with CRLF endings.
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.size() >= 3 && bare.starts_with("@@ ")) {
      Hunk h;
      h.header = std::string(bare);
      std::string_view inner = bare.substr(3);
      // Drops the function context after the second marker: "@@ -10,4 +12,6 @@ int main()" is
      // reduced to "-10,4 +12,6", giving old 10,4 and new 12,6.
      if (auto close = inner.find(" @@"); close != std::string_view::npos) inner = inner.substr(0, close);
      std::vector<std::string_view> pieces;
      while (!inner.empty()) {
        auto sp = inner.find(' ');
        pieces.push_back(inner.substr(0, sp));
        if (sp == std::string_view::npos) break;
        inner.remove_prefix(sp + 1);
      }
      std::tie(h.old_start, h.old_lines) = range(pieces.size() > 0 ? pieces[0] : "-0");
      std::tie(h.new_start, h.new_lines) = range(pieces.size() > 1 ? pieces[1] : "+0");
      hunks.push_back(std::move(h));
      continue;
    }
    if (hunks.empty()) {
      head += line;
      continue;
    }
    // Git can be configured to print an empty context line without its leading space. The space is
    // put back so that the line still counts as context.
    if (bare.empty()) {
      hunks.back().lines.emplace_back(" ");
    } else if (bare[0] == ' ' || bare[0] == '+' || bare[0] == '-' || bare[0] == '\\') {
      hunks.back().lines.emplace_back(bare);
    }
  }
  return {std::move(head), std::move(hunks)};
}

// The zero byte after each text marks where it ends, so {"ab", "c"} and {"a", "bc"} hash
// differently. Eight bytes of the digest are kept, in hex.
std::string short_hash(const std::vector<std::string_view>& texts) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  const std::uint8_t zero = 0;
  for (auto t : texts) {
    blake3_hasher_update(&h, t.data(), t.size());
    blake3_hasher_update(&h, &zero, 1);
  }
  std::uint8_t out[8];
  blake3_hasher_finalize(&h, out, sizeof out);
  return util::to_hex(out);
}

// The id comes from the path and the hunk's lines, not from its header, so a hunk that merely
// moves because of edits above it keeps its id. Identical hunks in one file are told apart by
// order: x, x-2, x-3.
std::vector<std::string> hunk_ids(std::string_view path, const std::vector<Hunk>& hunks) {
  std::map<std::string, int> seen;
  std::vector<std::string> ids;
  for (const auto& h : hunks) {
    std::string joined;
    for (std::size_t i = 0; i < h.lines.size(); ++i) {
      if (i) joined += '\n';
      joined += h.lines[i];
    }
    std::string base = short_hash({path, joined});
    int n = ++seen[base];
    ids.push_back(n == 1 ? base : base + "-" + std::to_string(n));
  }
  return ids;
}

// Builds a patch holding a single hunk under the file's head. Mode lines are left out so that
// applying one hunk doesn't also change the file's mode, and the index line because its ids
// describe the file with all hunks applied. "new file mode" and rename lines don't match these
// prefixes and stay.
std::string hunk_patch(std::string_view head, const Hunk& hunk) {
  std::string out;
  for (auto line : lines_with_ends(head)) {
    std::string_view bare = without_end(line);
    if (bare.starts_with("old mode ") || bare.starts_with("new mode ") || bare.starts_with("index "))
      continue;
    out += line;
    if (!line.ends_with('\n')) out += '\n';
  }
  out += hunk.header;
  out += '\n';
  for (const auto& l : hunk.lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// An empty shown text leaves nothing to compare and counts as the same. Otherwise the texts must
// be equal, except for binary files: one side may say "Binary files ... differ" and the other
// carry the binary data, so their index lines, which name the old and new content, are compared
// instead.
bool same_diff(std::string_view shown, std::string_view patch_bytes) {
  if (shown.empty()) return true;
  const std::string patch = lossy_utf8(patch_bytes);
  if (patch == shown) return true;
  if (shown.find("Binary files ") != std::string_view::npos ||
      patch.find("GIT binary patch") != std::string::npos) {
    auto index_line = [](std::string_view text) -> std::optional<std::string_view> {
      for (auto line : lines_with_ends(text))
        if (auto bare = without_end(line); bare.starts_with("index ")) return bare;
      return std::nullopt;
    };
    auto a = index_line(shown);
    if (!a) return false;
    auto b = index_line(patch);
    return b && *a == *b;
  }
  return false;
}

// Works in a fixed order: choose the base, bring in untracked files, list the changes, fetch
// patches, then build entries. base_text is read just for the branch source. The repo is held by
// reference and must live until the coroutine ends.
asio::awaitable<Result<SourceDiff>> source_diff(const Repo& repo, api::GitDiffSource source,
                                                std::optional<std::string> base_text) {
  using S = api::GitDiffSource;
  SourceDiff result;
  // Stays empty for two sources: staged compares the index with HEAD through --cached, and
  // unstaged compares the files with the index.
  std::optional<std::string> diff_base;
  if (source == S::uncommitted) {
    if (repo.status.oid) {
      diff_base = "HEAD";
    } else {
      auto making = empty_tree(repo);
      diff_base = co_await std::move(making);
    }
  } else if (source == S::branch) {
    if (!repo.status.oid) {
      auto making = empty_tree(repo);
      diff_base = co_await std::move(making);
    } else {
      std::string_view t = base_text ? std::string_view(*base_text) : std::string_view();
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      std::string name(t);
      if (name.empty()) {
        auto d = repo.default_branch();
        if (!d) co_return std::unexpected(refuse("Choose a base branch to compare with."));
        name = *d;
      } else if (!git::plausible_branch(name)) {
        co_return std::unexpected(refuse(fmt::format("“{}” isn't a valid branch name.", name)));
      }
      auto ref = repo.base_ref(name);
      if (!ref)
        co_return std::unexpected(refuse(fmt::format("There's no branch {} here to compare with.", name)));
      // Comparing with the merge base instead of the branch tip keeps commits made on the base
      // since the split from showing up as reversed changes.
      auto resolving = repo.git({"merge-base", "HEAD", *ref});
      auto resolved_r = co_await std::move(resolving);
      auto resolved = CO_TRY(std::move(resolved_r));
      if (!resolved.ok)
        co_return std::unexpected(
            refuse(fmt::format("Failed to resolve a merge base between HEAD and {}.", name)));
      diff_base = resolved.text();
      // Shortened for the response; the diff itself runs against the full id.
      result.merge_base = diff_base->substr(0, 7);
      result.base = name;
    }
  }

  NewFiles files;
  // A staged diff doesn't look at the working files, so untracked ones have no place in it.
  if (source != S::staged) {
    auto bringing = untracked_index(repo);
    auto brought = co_await std::move(bringing);
    files = CO_TRY(std::move(brought));
  }
  result.untracked_skipped = files.skipped;
  const git::EnvList env = diff_env(files.scratch);
  // Both runs share these arguments so that they detect the same renames and their paths match.
  // External diff tools and text converters are turned off because their output couldn't be parsed
  // or applied, and --full-index gives same_diff complete ids to compare.
  std::vector<std::string> common = {"diff",          "--no-color", "--no-ext-diff",
                                     "--no-textconv", "-M",         "--full-index"};
  if (source == S::staged) common.emplace_back("--cached");
  if (diff_base) common.push_back(*diff_base);

  std::vector<std::string> list_args = common;
  list_args.insert(list_args.end(), {"--raw", "--numstat", "-z"});
  auto listing = repo.run(std::move(list_args), env, std::nullopt, git::GIT_TIMEOUT, git::Mode::read,
                          git::listing_limit());
  auto listed_r = co_await std::move(listing);
  auto listed = CO_TRY(std::move(listed_r));
  if (!listed.ok)
    co_return std::unexpected(refuse_with("Couldn't read the changes.", "git", listed.output()));
  if (listed.cut) co_return std::unexpected(refuse("There are too many changes to show."));
  auto [raw_entries, rest] = split_raw(listed.out);
  const LineCounts counts = numstat_counts(rest);
  result.truncated = raw_entries.size() > FILES_SHOWN;
  if (raw_entries.size() > FILES_SHOWN) raw_entries.resize(FILES_SHOWN);

  // Holds pointers into raw_entries, which must not be resized from here on.
  std::vector<const RawEntry*> chosen;
  for (const auto& e : raw_entries) {
    auto it = counts.find(e.path);
    // The sum is widened to 64 bits so that two large counts can't wrap around to a small number.
    // Binary files and files without counts are not over.
    const bool over = !counts.empty() && it != counts.end() && it->second &&
                      std::uint64_t{it->second->first} + it->second->second > CHANGED_LINES_LIMIT;
    if (!over) chosen.push_back(&e);
  }
  std::map<std::string, std::string> texts;
  if (!chosen.empty()) {
    std::vector<std::string> patch_args = common;
    patch_args.insert(patch_args.end(), {"--raw", "-p", "-z", "--unified=3"});
    if (chosen.size() < raw_entries.size()) {
      patch_args.emplace_back("--");
      for (const auto* e : chosen) {
        patch_args.push_back(e->path);
        // Without the old path git would see just the new one and report the rename as an added
        // file.
        if (e->from) patch_args.push_back(*e->from);
      }
    }
    auto patching = repo.run(std::move(patch_args), env, std::nullopt, git::GIT_TIMEOUT, git::Mode::read,
                             git::listing_limit());
    auto patched_r = co_await std::move(patching);
    auto patched = CO_TRY(std::move(patched_r));
    if (!patched.ok)
      co_return std::unexpected(refuse_with("Couldn't read the changes.", "git", patched.output()));
    // Asking for --raw again gives the files in the same order as the patch sections, so the two
    // can be paired by position without reading paths out of the diff headers, where git may quote
    // them.
    auto [patch_entries, patch_bytes] = split_raw(patched.out);
    const std::string patch = lossy_utf8(patch_bytes);
    auto cut = sections(patch);
    // The last section of a cut patch is only its beginning: that file and
    // those after it have no text, and are shown as too large.
    if (patched.cut && !cut.empty()) cut.pop_back();
    std::size_t next = 0;
    for (const auto& e : patch_entries) {
      if (next >= cut.size()) break;
      std::string text(cut[next++]);
      // Git writes a type change, such as a file replaced by a symlink, as a deletion and a
      // creation. Both sections belong to this entry; taking one would shift the text of every
      // later file.
      if (e.status == 'T' && next < cut.size()) text += cut[next++];
      texts[e.path] = std::move(text);
    }
  }

  std::size_t budget = HUNK_LINES_SHOWN;
  for (const auto& e : raw_entries) {
    DiffEntry entry;
    if (auto it = texts.find(e.path); it != texts.end()) entry.section = std::move(it->second);
    auto c = counts.find(e.path);
    const bool no_pair = c != counts.end() && !c->second;
    auto& f = entry.file;
    f.path = e.path;
    f.from = e.from;
    f.binary = no_pair || entry.section.find("\nBinary files ") != std::string::npos ||
               entry.section.starts_with("Binary files ");
    std::vector<Hunk> hunks;
    if (!entry.section.empty() && e.status != 'U') hunks = parse_section(entry.section).second;
    std::size_t hunk_lines = 0;
    for (const auto& h : hunks) hunk_lines += h.lines.size();
    // No text for a file that is neither binary nor conflicted means it was over the line limit or
    // fell in the cut part of the patch.
    if (entry.section.empty() && !f.binary && e.status != 'U')
      f.too_large = true;
    else
      f.too_large = hunk_lines > budget;
    // A file that doesn't fit uses up none of the budget, so a smaller one after it may still be
    // shown: with 1000 lines left, 1500 are refused and a following 900 are accepted.
    if (!f.too_large) {
      // The ids must be computed before the loop moves the lines out of the hunks.
      auto ids = hunk_ids(e.path, hunks);
      for (std::size_t i = 0; i < hunks.size(); ++i) {
        auto& h = hunks[i];
        f.hunks.push_back({.id = std::move(ids[i]),
                           .header = std::move(h.header),
                           .old_start = h.old_start,
                           .old_lines = h.old_lines,
                           .new_start = h.new_start,
                           .new_lines = h.new_lines,
                           .lines = std::move(h.lines)});
      }
      budget -= hunk_lines;
    }
    entry.untracked = files.small.contains(e.path);
    switch (e.status) {
      case 'A':
        f.status = entry.untracked ? "untracked" : "added";
        break;
      case 'C':
        f.status = "added";
        break;
      case 'D':
        f.status = "deleted";
        break;
      case 'R':
        f.status = "renamed";
        break;
      case 'T':
        f.status = "type_changed";
        break;
      case 'U':
        f.status = "conflicted";
        break;
      default:
        f.status = "modified";
    }
    // Mode 000000 stands for a side where the file doesn't exist, so additions and deletions
    // report no mode change.
    if (e.old_mode != e.new_mode && e.old_mode != "000000" && e.new_mode != "000000")
      f.mode_change = e.old_mode + " → " + e.new_mode;
    if (c != counts.end() && c->second) {
      f.added = c->second->first;
      f.removed = c->second->second;
    }
    // With patch text, the id changes when the text does. Without it, the raw record, counts, size
    // and modification time stand in, so that an edit to a file too large to show still gives a
    // new id.
    entry.id = entry.section.empty()
                   ? short_hash({e.raw, e.path, counts_text(counts, e.path), stamp(repo.root, e.path)})
                   : short_hash({entry.section});
    f.id = entry.id;
    result.entries.push_back(std::move(entry));
  }
  // These were kept out of the scratch index, so git's output doesn't mention them and they are
  // added here without hunks.
  for (const auto& path : files.large) {
    if (result.entries.size() >= FILES_SHOWN) break;
    DiffEntry entry;
    entry.file.path = path;
    entry.file.status = source == S::unstaged ? "untracked" : "added";
    entry.file.too_large = true;
    entry.untracked = true;
    entry.id = short_hash({"large", path, stamp(repo.root, path)});
    entry.file.id = entry.id;
    result.entries.push_back(std::move(entry));
  }
  // Needed because the large files were appended after git's own entries; paths are compared byte
  // by byte.
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const DiffEntry& a, const DiffEntry& b) { return a.file.path < b.file.path; });
  co_return result;
}

// Callable just on an expiring SourceDiff, since it moves the files out of the entries. The patch
// sections stay behind and don't reach the response.
api::GitDiffResponse SourceDiff::response(api::GitDiffSource source, const Repo& repo) && {
  api::GitDiffResponse r;
  r.repository = true;
  r.source = source;
  r.branch = repo.status.head;
  r.base = std::move(base);
  r.merge_base = std::move(merge_base);
  for (auto& e : entries) r.files.push_back(std::move(e.file));
  r.truncated = truncated;
  r.untracked_skipped = untracked_skipped;
  r.operation = repo.operation;
  return r;
}

}  // namespace tarn_engine::git_review

namespace tarn_engine::git {

namespace asio = boost::asio;

// A workspace without a repository is not an error: the answer then carries the requested source
// and is otherwise left at its defaults.
asio::awaitable<Result<tarn_domain::api::GitDiffResponse>> Git::git_diff(
    tarn_domain::api::GitDiffRequest request) {
  auto opening = repo(request.workspace_id);
  auto opened = co_await std::move(opening);
  auto maybe = CO_TRY(std::move(opened));
  if (!maybe) {
    tarn_domain::api::GitDiffResponse empty;
    empty.source = request.source;
    co_return empty;
  }
  // Just the base is moved out of the request; its source is read again for the response below.
  auto diffing = git_review::source_diff(*maybe, request.source, std::move(request.base));
  auto diffed = co_await std::move(diffing);
  auto diff = CO_TRY(std::move(diffed));
  co_return std::move(diff).response(request.source, *maybe);
}

}  // namespace tarn_engine::git

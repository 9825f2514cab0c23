/*
 * Reads skill folders from disk and copies a chosen folder in among them. list() passes each real
 * directory to read_folder(), which reads, parses and checks SKILL.md; a folder that fails becomes
 * a problem with a message and does not stop the others. install() checks the source's SKILL.md
 * first, then copy_folder() gathers the files, copies them into a hidden staging folder, waits for
 * the disk and renames the result into place. Entries with a leading dot are skipped by listing
 * and copying alike, which also keeps a staging folder out of the list.
 */
#include "tarn-engine/src/skills/user_folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/platform/rename.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/util/atomic_file.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::user_skills {

namespace api = tarn_domain::api;
namespace fs = std::filesystem;

namespace {

// For messages and results only: a path that is not UTF-8 is altered here and may no longer open,
// so file access keeps using the fs::path.
std::string text_of(const fs::path& p) { return tarn_domain::json::lossy_utf8(p.string()); }
std::string name_of(const fs::path& p) { return tarn_domain::json::lossy_utf8(p.filename().string()); }

bool hidden(const fs::path& p) { return p.filename().native().starts_with('.'); }

// Entries of a folder sorted by name; unreadable entries are left out, and an
// unreadable folder gives nothing.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder, bool& readable) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Tells only whether the folder could be opened. A failure later in the walk ends the list early
  // and leaves this true.
  readable = !ec;
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  // The file system gives no fixed order, and callers cut the result at a maximum, so sorting
  // makes the cut repeatable. The order is by bytes: "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return out;
}

// Looks at the entry itself, so a link reports as a link and not as what it points to. On an error
// the type is none, which matches no branch of the callers, and the entry is passed over.
fs::file_type type_of(const fs::directory_entry& e) {
  std::error_code ec;
  const auto s = e.symlink_status(ec);
  return ec ? fs::file_type::none : s.type();
}

// What kind of failure an error is, in a few plain words.
std::string kind_words(std::error_code ec) {
  // The errors that copy_one() makes itself, for a file past the limit or one that is not regular,
  // have no case here and get the default words.
  switch (ec.value()) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
    case ENOTEMPTY:
      return "entity already exists";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "filesystem quota exceeded";
    case ELOOP:
      return "too many levels of symbolic links";
    default:
      return "an input or output error";
  }
}

// A file of a folder others can shape: opened without waiting (a FIFO would
// hold the thread until someone writes it), with `flags` besides, taken only
// when it is a regular file, read up to one byte past `limit`; `seen` takes
// what the open file's fstat told.
enum class ReadFault { missing, not_regular, too_large, unreadable };
std::expected<std::string, ReadFault> read_regular(const fs::path& path, int flags, std::uint64_t limit,
                                                   struct stat* seen = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
  // Every failed open counts as missing, a link refused by O_NOFOLLOW included.
  if (fd < 0) return std::unexpected(ReadFault::missing);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ReadFault::not_regular);
  if (seen) *seen = st;
  // A quick refusal by the recorded size. The loop below still counts, because the file can grow
  // while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(ReadFault::too_large);
  std::string out;
  char buf[65536];
  // With a limit of 10, a file of 10 bytes goes round once more, reads 0 and is returned; with 11
  // bytes the loop ends and the file is too large.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFault::unreadable);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::unexpected(ReadFault::too_large);
}

// A SKILL.md to import, refusing a link at the last component. The text is
// the refusal.
std::expected<std::string, std::string> read_no_follow(const fs::path& path, std::uint64_t limit) {
  auto text = read_regular(path, O_NOFOLLOW, limit);
  if (!text && text.error() == ReadFault::not_regular)
    return std::unexpected(std::string("SKILL.md is not a regular file"));
  if (!text) return std::unexpected(std::string("this folder has no SKILL.md"));
  return std::move(*text);
}

// Copies one regular file without following a link at either end, nor
// waiting on what was swapped in since the listing; refused past `limit` bytes.
std::error_code copy_one(const fs::path& from, const fs::path& to, std::uint64_t limit) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return {errno, std::generic_category()};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return std::make_error_code(std::errc::invalid_argument);
  }
  // O_EXCL makes an existing target an error rather than overwriting it. The mask keeps the read,
  // write and execute bits, so a script stays executable, and drops set-user-ID, set-group-ID and
  // sticky bits.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
  if (out < 0) {
    // Taken before close(), which may overwrite errno.
    const std::error_code ec(errno, std::generic_category());
    ::close(in);
    return ec;
  }
  std::error_code ec;
  char buf[65536];
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = {errno, std::generic_category()};
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Counts the bytes really read, as the size seen earlier may be out of date, and stops before
    // the block that passes the limit is written.
    if (copied > limit) {
      ec = std::make_error_code(std::errc::file_too_large);
      break;
    }
    // write() may take only part of the block: of 65536 bytes it might accept 4096, and the next
    // round continues from there. A break in here leaves only this inner loop, hence the second
    // test of ec after it.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ec = {errno, std::generic_category()};
        break;
      }
      done += w;
    }
    if (ec) break;
  }
  ::close(in);
  // Start the write-back now; the caller waits for it once every file is copied.
  if (!ec) ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  // Closing can report a late write error. An earlier error is kept, since it is the cause.
  if (::close(out) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

// Waits until a copied file is on disk.
std::error_code make_durable(const fs::path& path) {
  // Read-only is enough: fsync() flushes what the file has pending, whichever descriptor wrote it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

std::error_code write_atomic(const fs::path& path, std::string_view bytes) {
  // The full path is the base, so the temporary file lies in the same folder as the target.
  return util::write_atomic(path, bytes, skills::temp_name(path.string()));
}

std::expected<api::UserSkillInfo, std::string> read_folder(const fs::path& folder, const Disabled& disabled) {
  const std::string folder_name = name_of(folder);
  const fs::path file = folder / "SKILL.md";
  struct stat st {};
  // No O_NOFOLLOW here, so a SKILL.md that is a link is read, while install() refuses one. The
  // stat data comes from the same open file, so the time reported belongs to the text read.
  auto read = read_regular(file, 0, SKILL_FILE_LIMIT, &st);
  if (!read) {
    switch (read.error()) {
      case ReadFault::missing:
        return std::unexpected(std::string("no SKILL.md in this folder"));
      case ReadFault::not_regular:
        return std::unexpected(std::string("SKILL.md is not a regular file"));
      case ReadFault::too_large:
        return std::unexpected(std::string("SKILL.md is larger than 256 KiB"));
      case ReadFault::unreadable:
        break;
    }
    return std::unexpected(std::string("SKILL.md is not UTF-8 text"));
  }
  std::string text = std::move(*read);
  if (!tarn_domain::json::valid_utf8(text)) return std::unexpected(std::string("SKILL.md is not UTF-8 text"));
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // The order of these checks picks the message: no name, then a name unlike the folder's, then a
  // malformed one. Once all pass, the folder name is a valid skill name too.
  if (parsed->name != folder_name) {
    if (parsed->name.empty()) return std::unexpected(std::string("SKILL.md has no name"));
    return std::unexpected(
        fmt::format("SKILL.md names it {}; the folder must have the same name", debug_quoted(parsed->name)));
  }
  if (!valid_name(parsed->name))
    return std::unexpected(std::string("the name must be lowercase letters, digits and single hyphens"));
  // Tested after joining the words, so a description of nothing but white space counts as absent.
  if (one_line(parsed->description).empty())
    return std::unexpected(std::string("SKILL.md has no description"));
  api::UserSkillInfo info;
  info.name = parsed->name;
  info.description = one_line(parsed->description);
  info.body = std::move(parsed->body);
  info.enabled = !disabled.contains(info.name);
  info.path = text_of(folder);
  info.files = folder_files(folder);
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
  const std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  info.updated_at_ms = std::to_string(ms);
  info.system = false;
  return info;
}

std::vector<std::string> folder_files(const fs::path& folder) {
  std::vector<std::string> out;
  struct Work {
    fs::path dir;
    std::string rel;
    int depth;
  };
  // A queue makes the walk go level by level, so when the maximum is reached it is mostly deeper
  // files that are left out.
  std::deque<Work> work{{folder, "", 0}};
  while (!work.empty()) {
    Work w = std::move(work.front());
    work.pop_front();
    bool readable = false;
    for (const auto& e : sorted_entries(w.dir, readable)) {
      const std::string name = name_of(e.path());
      // Only the top SKILL.md is left out, as its content is already in the body; "sub/SKILL.md"
      // is listed like any other file.
      if (hidden(e.path()) || (w.depth == 0 && name == "SKILL.md")) continue;
      const std::string rel = w.rel.empty() ? name : fmt::format("{}/{}", w.rel, name);
      const auto type = type_of(e);
      if (type == fs::file_type::directory) {
        // The skill folder is depth 0, and folders down to depth 4 are opened: "a/b/c/d/x.txt" is
        // listed, "a/b/c/d/e/x.txt" is not. Links match neither branch and are not followed.
        if (w.depth <= 3) work.push_back({e.path(), rel, w.depth + 1});
      } else if (type == fs::file_type::regular) {
        out.push_back(rel);
        if (out.size() >= LISTED_FILES) return out;
      }
    }
  }
  return out;
}

std::pair<std::vector<api::UserSkillInfo>, std::vector<api::UserSkillProblem>> list(
    const fs::path& root, const Disabled& disabled) {
  std::pair<std::vector<api::UserSkillInfo>, std::vector<api::UserSkillProblem>> out;
  bool readable = false;
  auto entries = sorted_entries(root, readable);
  // Cut before the loop filters, so hidden entries and loose files use up places too.
  if (entries.size() > LISTED_ENTRIES) entries.resize(LISTED_ENTRIES);
  for (const auto& e : entries) {
    const std::string name = name_of(e.path());
    if (hidden(e.path())) continue;
    const auto type = type_of(e);
    // A link is reported so the person learns why the skill is absent; a loose file in the root is
    // passed over silently.
    if (type == fs::file_type::symlink) {
      out.second.push_back({name, "a linked folder is not read; copy it in"});
    } else if (type == fs::file_type::directory) {
      auto info = read_folder(e.path(), disabled);
      if (info)
        out.first.push_back(std::move(*info));
      else
        out.second.push_back({name, std::move(info).error()});
    }
  }
  return out;
}

std::expected<fs::path, std::string> copy_folder(const fs::path& source, const fs::path& root,
                                                 const std::string& name) {
  const fs::path target = root / name;
  std::error_code ec;
  // Looks at the entry itself, so even a link that leads nowhere occupies the name. This only
  // saves a useless copy; the rename at the end is what settles whether the name is free.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    return std::unexpected(fmt::format("a skill named {} already exists", name));
  struct Work {
    fs::path dir;
    fs::path rel;
    int depth;
  };
  // The whole tree is measured before anything is written, so a folder over the limits leaves
  // nothing behind. Only relative paths of regular files are kept: links are left out, and a
  // folder without files does not appear in the copy.
  std::vector<Work> stack{{source, {}, 0}};
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    Work w = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(w.dir, ec);
    if (ec) return std::unexpected(std::string("the folder cannot be read"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(std::string("the folder cannot be read"));
      if (hidden(it->path())) continue;
      const auto type = type_of(*it);
      const fs::path rel = w.rel / it->path().filename();
      if (type == fs::file_type::regular) {
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        // A file whose size cannot be read adds nothing to the total but still counts as a file.
        total += size_ec ? 0 : size;
        files.push_back(rel);
        if (files.size() > COPIED_FILES || total > COPIED_BYTES)
          return std::unexpected(std::string("a skill folder holds at most 300 files and 20 MB"));
      } else if (type == fs::file_type::directory) {
        // Six levels of folders below the source are accepted and a seventh refuses the copy. That
        // is deeper than folder_files() looks, so a skill can hold files that its list does not
        // show.
        if (w.depth > 5) return std::unexpected(std::string("the skill's folders are nested too deeply"));
        stack.push_back({it->path(), rel, w.depth + 1});
      }
    }
  }
  fs::create_directories(root, ec);
  if (ec && !fs::is_directory(root))
    return std::unexpected(std::string("the skills folder cannot be created"));
  // Inside root, so the final rename stays in one folder and needs no second copy. The leading dot
  // hides the unfinished skill from list().
  const fs::path staging = root / (".import-" + util::new_id("skill"));
  // The way out for each failure from here on: it removes the staging folder, then words the
  // error. The removal has its own error variable, so the cause is not lost.
  auto failed = [&](std::error_code why) -> std::expected<fs::path, std::string> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (why == std::errc::file_exists || why == std::errc::directory_not_empty)
      return std::unexpected(fmt::format("a skill named {} already exists", name));
    return std::unexpected(fmt::format("the skill could not be copied: {}", kind_words(why)));
  };
  if (!fs::create_directory(staging, ec) || ec)
    return failed(ec ? ec : std::make_error_code(std::errc::file_exists));
  for (const auto& rel : files) {
    const fs::path to = staging / rel;
    // Builds the subfolders as files need them, as the list of files holds no folders.
    fs::create_directories(to.parent_path(), ec);
    if (ec) return failed(ec);
    if (auto copied = copy_one(source / rel, to, COPIED_BYTES)) return failed(copied);
  }
  // One file after the other would wait for the disk once per file; with every
  // write-back already started, the waits overlap.
  for (const auto& rel : files)
    if (auto synced = make_durable(staging / rel)) return failed(synced);
  // Never over a folder that appeared while the copy ran.
  if (auto renamed = platform::rename_no_replace(staging, target)) return failed(renamed);
  return target;
}

std::expected<fs::path, std::string> install(const fs::path& given, const fs::path& root) {
  // A path ending in a slash has an empty last part: "/a/notes/" becomes "/a/notes", so name_of()
  // can find "notes".
  const fs::path source = given.filename().empty() ? given.parent_path() : given;
  // Not through a link: a SKILL.md that points elsewhere would bring that file's text in.
  auto text = read_no_follow(source / "SKILL.md", SKILL_FILE_LIMIT);
  if (!text) return std::unexpected(std::move(text).error());
  if (!tarn_domain::json::valid_utf8(*text))
    return std::unexpected(std::string("this folder has no SKILL.md"));
  auto parsed = parse(*text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const bool named_by_folder = parsed->name.empty();
  // The folder's name stands in only when the front matter gives none.
  const std::string name = named_by_folder ? name_of(source) : parsed->name;
  // Has to come before copy_folder(), which joins the name to root as it stands.
  if (auto checked = check_fields(name, parsed->description, ""); !checked)
    return std::unexpected(checked.error());
  auto target = copy_folder(source, root, name);
  if (!target) return target;
  // read_folder() demands a name equal to the folder's, so a borrowed name is written into the
  // copy. The other front-matter keys go back in through extra, and the source is left alone. A
  // SKILL.md that names itself stays as copied.
  if (named_by_folder)
    (void)write_atomic(*target / "SKILL.md", render(name, parsed->description, parsed->extra, parsed->body));
  return target;
}

}  // namespace tarn_engine::user_skills

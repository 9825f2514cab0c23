/*
 * Works out which files differ between two copies of a project by their SHA-256 digests, and packs
 * and unpacks those files as tar archives held in memory. The text printed by the command from
 * listing_command goes first to listing_gap, which tells whether it is whole, and then to
 * parse_listing, which silently drops every line it cannot use. The resulting path-to-digest maps
 * feed plan_up and plan_down. The functions share no state and neither run commands nor touch the
 * disk, so carrying out a plan is left to the caller.
 */
#include "tarn-engine/src/sandbox/daytona/sync.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/sandbox/daytona/client.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/shell_quote.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::sandbox::daytona {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower_hex(std::string_view digits) {
  std::string out(digits);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Without a "/" the find gives npos and the whole path comes back: "src/a.c" gives "src", "README"
// gives "README".
std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing a writer that was not closed also closes it, which can still call append_to, so the
// string being written must outlive the writer.
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string cause(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string(fallback);
}

// The writer's output callback; `out` is the string handed to archive_write_open. Returning the
// full length tells libarchive that the whole block was taken.
la_ssize_t append_to(archive*, void* out, const void* buffer, std::size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string quote(std::string_view text) { return util::shell_quote(text, util::Quote::always); }

std::string listing_command(std::string_view root) {
  // find's own exit code travels on fd 3 past the pipe, the digests on fd 4;
  // the end line carries both, so a listing cut short or one that skipped an
  // unreadable folder is told from a whole one.
  std::string out = "cd " + quote(root) + " || exit 1; { s=$( { { find . \\( ";
  bool first = true;
  for (const auto name : PRUNED) {
    if (!first) out += " -o ";
    first = false;
    // Any ASCII case: on a case-insensitive volume ".GIT" is the repository.
    out += name == ".git" ? std::string("-name '.[gG][iI][tT]'") : "-name " + quote(name);
  }
  // -print0 with -0 keeps names holding spaces or line breaks in one piece, and "_" fills $0 so
  // that "$@" starts at the first file. Where xargs runs the script even without input, the digest
  // of empty stdin is listed under "-", which parse_listing drops for lacking "./". The last $? is
  // the exit code of xargs, since the assignment to s takes the status of its substitution.
  out +=
      " \\) -prune -o -type f -print0; echo $? >&3; } | xargs -0 sh -c 'if command -v sha256sum >/dev/null "
      "2>&1; then sha256sum \"$@\"; else shasum -a 256 \"$@\"; fi' _ >&4; } 3>&1 ); h=$?; } 4>&1 "
      "2>/dev/null; echo \"";
  out += LISTING_END;
  out += " $s $h\"";
  return out;
}

// Returns nullopt for a whole listing, else the reason it is not. The last line must be the
// marker, a space and two numbers: after the marker, "0 0" is whole, "1 0" reports find exit 1,
// and "0" alone counts as ended early. When both numbers are non-zero, find's is the one reported.
std::optional<std::string> listing_gap(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!last.starts_with(LISTING_END) || last.size() <= LISTING_END.size() || last[LISTING_END.size()] != ' ')
    return "it ended early";
  last.remove_prefix(LISTING_END.size() + 1);
  const auto space = last.find(' ');
  const std::string_view found = last.substr(0, space);
  const std::string_view hashed =
      space == std::string_view::npos ? std::string_view() : last.substr(space + 1);
  if (!digits(found) || !digits(hashed)) return "it ended early";
  if (found != "0") return fmt::format("some folders could not be read, find exit {}", found);
  if (hashed != "0") return fmt::format("some files could not be read, exit {}", hashed);
  return std::nullopt;
}

// The git test sees the whole path, the secret test only the last segment.
bool kept_out(std::string_view path) {
  if (snapshots::in_git(path)) return true;
  const auto slash = path.rfind('/');
  return snapshots::secret_reason(slash == std::string_view::npos ? path : path.substr(slash + 1))
      .has_value();
}

FileMap parse_listing(std::string_view text) {
  FileMap out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // sha256sum starts a line with a backslash when it had to escape the file name, so the text
    // after the digest is not the real path.
    if (line.starts_with('\\')) continue;
    // A first double space at 64 also proves the line has at least 66 characters, which keeps
    // begin() + 64 and substr(66) in range.
    if (line.find("  ") != 64 || !std::all_of(line.begin(), line.begin() + 64, is_hex)) continue;
    std::string_view rest = line.substr(66);
    if (!rest.starts_with("./") || rest.size() < 3) continue;
    rest.remove_prefix(2);
    // Whatever the sandbox says, only a project path may be written or deleted
    // here, and never one in git's folder or a secret.
    if (!paths::validate(rest, false) || kept_out(rest)) continue;
    // Digests are later compared as plain strings, hence the single letter case. A path listed
    // twice keeps its last digest.
    out[std::string(rest)] = lower_hex(line.substr(0, 64));
  }
  return out;
}

// With local {a:1, b:2} and remote {a:1, b:3, c:4}, b is uploaded and c removed. A remote-only
// path stays when its first segment is in KEPT_TOP, however deep the file lies.
UpPlan plan_up(const FileMap& local, const FileMap& remote) {
  UpPlan plan;
  for (const auto& [path, digest] : local) {
    const auto it = remote.find(path);
    if (it == remote.end() || it->second != digest) plan.upload.push_back(path);
  }
  for (const auto& [path, digest] : remote) {
    if (local.contains(path)) continue;
    const auto top = first_segment(path);
    if (std::find(std::begin(KEPT_TOP), std::end(KEPT_TOP), top) != std::end(KEPT_TOP)) continue;
    plan.remove.push_back(path);
  }
  return plan;
}

// Mere absence from `remote` counts as a deletion, so pass only a map whose listing listing_gap
// found whole; a listing cut short would turn every unlisted baseline file into a deletion.
DownPlan plan_down(const FileMap& baseline, const FileMap& remote) {
  DownPlan plan;
  for (const auto& [path, digest] : remote) {
    const auto it = baseline.find(path);
    if (it == baseline.end() || it->second != digest) plan.changed.push_back(path);
  }
  for (const auto& [path, digest] : baseline)
    if (!remote.contains(path)) plan.deleted.push_back(path);
  return plan;
}

namespace {

// Appends to `out` without clearing it, so bytes already there stay in front of the archive. After
// a failure `out` may hold part of an archive.
template <class Files>
std::expected<void, std::string> write_tar(std::string& out, Files& files) {
  const auto failed = [](std::string_view why) { return std::unexpected(fail("packing files", why)); };
  std::unique_ptr<archive, WriterFree> w(archive_write_new());
  if (!w) return failed("cannot make a tar writer");
  archive_write_set_format_gnutar(w.get());
  // These two settings avoid padding to libarchive's default 10240-byte block: one 5-byte file
  // takes 512 for the header, 512 for data and 1024 for the end, 2048 bytes in all.
  archive_write_set_bytes_per_block(w.get(), 512);
  archive_write_set_bytes_in_last_block(w.get(), 1);
  if (archive_write_open(w.get(), &out, nullptr, append_to, nullptr) != ARCHIVE_OK)
    return failed(cause(w.get(), "cannot start the archive"));
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  for (auto& f : files) {
    // c_str() below would cut the name at the NUL and store the file under another path.
    if (f.path.find('\0') != std::string::npos) return failed("a path holds a NUL byte");
    archive_entry_clear(e.get());
    archive_entry_set_pathname(e.get(), f.path.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), f.mode & 0777);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.contents.size()));
    if (archive_write_header(w.get(), e.get()) != ARCHIVE_OK)
      return failed(cause(w.get(), "cannot write a file"));
    if (!f.contents.empty() && archive_write_data(w.get(), f.contents.data(), f.contents.size()) !=
                                   static_cast<la_ssize_t>(f.contents.size()))
      return failed(cause(w.get(), "cannot write a file"));
    // Files handed over (not const) are released once written.
    if constexpr (!std::is_const_v<Files>) std::string().swap(f.contents);
  }
  // Closing writes the end-of-archive blocks. It is done explicitly because an error during the
  // deleter's close would go unseen.
  if (archive_write_close(w.get()) != ARCHIVE_OK) return failed(cause(w.get(), "cannot end the archive"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> tar_of(const std::vector<FileEntry>& files) {
  std::string out;
  auto written = write_tar(out, files);
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

// Empties the contents of each entry as it is written, even if a later one fails; paths and modes
// remain. This keeps the files and the growing archive from both being held in full.
std::expected<void, std::string> tar_into(std::string& out, std::vector<FileEntry>& files) {
  return write_tar(out, files);
}

// Entries that are not regular files or whose path fails validation are skipped without a trace.
// An entry above limits.file is only named in too_large, while exceeding limits.total fails the
// whole call and returns no files.
std::expected<Unpacked, std::string> untar(std::string_view bytes, UntarLimits limits) {
  const auto unreadable = [](std::string_view why) { return std::unexpected(fail("reading files", why)); };
  std::unique_ptr<archive, ArchiveFree> r(archive_read_new());
  if (!r) return unreadable("cannot make a tar reader");
  archive_read_support_format_tar(r.get());
  archive_read_support_format_gnutar(r.get());
  if (archive_read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return unreadable(cause(r.get(), "not an archive"));
  Unpacked out;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(r.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return unreadable(cause(r.get(), "malformed archive"));
    // A hard link reports its target's regular type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* raw = archive_entry_pathname(entry);
    std::string name = tarn_domain::json::lossy_utf8(raw != nullptr ? raw : "");
    while (name.starts_with("./")) name.erase(0, 2);
    auto path = paths::validate(name, false);
    if (!path) continue;
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // A negative size becomes 0 here; cast directly it would turn into a huge unsigned number.
    const std::uint64_t claimed = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    if (claimed > limits.file) {
      out.too_large.push_back(std::move(*path));
      continue;
    }
    // Added up before the buffer is allocated, so an archive claiming too much fails first: with a
    // total limit of 100, entries of 60 and 50 fail at the second. Entries in too_large do not
    // count.
    total += claimed;
    if (total > limits.total)
      return std::unexpected(fail("copying back", "the command's output files are larger than 256 MB"));
    FileEntry f;
    f.path = std::move(*path);
    // A mode of no permission bits at all is one the header could not give.
    const auto perm = static_cast<std::uint32_t>(archive_entry_perm(entry) & 0777);
    f.mode = perm != 0 ? perm : 0644;
    f.contents.resize(static_cast<std::size_t>(claimed));
    std::size_t filled = 0;
    // One read may return fewer bytes than asked for, so it repeats until the claimed size is
    // reached or the data ends; the resize after the loop drops the unfilled rest.
    while (filled < f.contents.size()) {
      const la_ssize_t n = archive_read_data(r.get(), f.contents.data() + filled, f.contents.size() - filled);
      if (n < 0) return unreadable(cause(r.get(), "malformed archive"));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    f.contents.resize(filled);
    out.files.push_back(std::move(f));
  }
  return out;
}

}  // namespace tarn_engine::sandbox::daytona

/*
 * Turns the worktree records into indented JSON files and back. A save first moves aside a target
 * that does not parse, then lays out the compact JSON and passes it to the atomic writer, which
 * fills a temporary sibling, syncs it and renames it over the target. Reads report a missing file
 * and a malformed one alike, as an empty optional. The marker goes its own way: it is built by
 * hand as text and read through an open folder descriptor under a size cap.
 */
#include "tarn-engine/src/worktrees/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "domain/json/utf8.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::worktrees {

namespace fs = std::filesystem;

// Works byte by byte and copies what it does not recognise, so the input must be balanced and free
// of blanks outside strings. {"a":[1,2],"b":{}} puts 1 and 2 on lines of their own at four spaces,
// and "a" and "b" at two.
std::string pretty(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        // One byte of lookahead finds an empty container, since compact text has nothing between
        // its brackets.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += c;
          out += close;
          ++i;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Depth drops before the line break, so the closing bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

std::optional<std::string> slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  // An empty file sets failbit on buf, not on in, and so comes back as an empty string.
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

template <class T>
std::optional<T> read_as(const fs::path& file) {
  std::error_code ec;
  // With the error_code overload a missing path is a plain false instead of an exception. Links
  // are followed here.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto text = slurp(file);
  if (!text) return std::nullopt;
  auto parsed = tarn_domain::json::from_text<T>(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Something is at the target and it does not read as T: keep it beside.
template <class T>
void keep_unreadable(const fs::path& target) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link also counts as something to keep.
  if (::lstat(target.c_str(), &st) != 0) return;
  if (read_as<T>(target)) return;
  fs::path aside = target;
  aside += ".unreadable-" + std::to_string(util::now_ms());
  (void)::rename(target.c_str(), aside.c_str());
}

// Numbers the temporary files, so that two threads saving the same target at once do not share
// one; the process id separates processes.
std::atomic<std::uint64_t> temporaries{0};

}  // namespace

std::optional<Registry> read_registry(const fs::path& file) { return read_as<Registry>(file); }
std::optional<StoredSettings> read_settings(const fs::path& file) { return read_as<StoredSettings>(file); }
std::optional<EnvironmentChoices> read_choices(const fs::path& file) {
  return read_as<EnvironmentChoices>(file);
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  // Staying in the target's folder keeps the rename within one filesystem. For worktrees.json,
  // process 70 and counter 2 the name is worktrees.tmp-70-2.
  tmp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temporaries++));
  // Reads errno when called, so each error path below takes it before close or unlink can
  // overwrite it.
  auto fail = [] { return std::error_code(errno, std::generic_category()); };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail();
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from done; an interrupted call is
  // simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = fail();
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced first, so that the rename can never publish a file whose bytes a
  // power loss has not kept.
  if (::fsync(fd) != 0) {
    auto ec = fail();
    ::close(fd);
    ::unlink(tmp.c_str());
    return ec;
  }
  // close can still report a failed write. The descriptor is not closed again afterwards, as its
  // number may already belong to another open file.
  if (::close(fd) != 0) {
    auto ec = fail();
    ::unlink(tmp.c_str());
    return ec;
  }
  // Readers of the target see either the old content or the new, never a mixture.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto ec = fail();
    ::unlink(tmp.c_str());
    return ec;
  }
  (void)util::sync_dir(target.parent_path());
  return {};
}

std::error_code save_registry_file(const fs::path& file, const Registry& registry) {
  keep_unreadable<Registry>(file);
  return write_atomic(file, pretty(tarn_domain::json::to_text(registry)));
}

std::error_code save_settings_file(const fs::path& file, const StoredSettings& settings) {
  keep_unreadable<StoredSettings>(file);
  return write_atomic(file, pretty(tarn_domain::json::to_text(settings)));
}

std::error_code save_choices_file(const fs::path& file, const EnvironmentChoices& choices) {
  keep_unreadable<EnvironmentChoices>(file);
  return write_atomic(file, pretty(tarn_domain::json::to_text(choices)));
}

// Only a leading "~/" is expanded; "~" alone and "~name/x" pass through unchanged. With HOME
// unset, "~/a" becomes the relative path "a".
fs::path expand_home(std::string_view text) {
  if (text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / std::string(text.substr(2));
  }
  return fs::path(std::string(text));
}

// Lays the text out just as pretty would. Path names are arbitrary bytes while JSON is Unicode
// text, hence the lossy conversion.
std::string json_marker(std::string_view worktree_id, const fs::path& source) {
  std::string out = "{\n  \"vireo_worktree\": ";
  tarn_domain::json::write_string(out, worktree_id);
  out += ",\n  \"source\": ";
  tarn_domain::json::write_string(out, tarn_domain::json::lossy_utf8(source.native()));
  out += "\n}";
  return out;
}

std::optional<Marker> read_marker(int folder) {
  // A marker is one id and one path.
  constexpr std::size_t MARKER_MAX = 16'384;
  // Opening a FIFO for reading would otherwise block until a writer came; the regular-file check
  // below then turns it away.
  const int fd =
      ::openat(folder, std::string(MARKER_FILE).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // Checked on the descriptor, so the answer concerns the very file that is read next.
  bool whole =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= MARKER_MAX;
  char buf[4096];
  while (whole) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) whole = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the cap is applied again while reading; text can reach at
    // most 16384 + 4096 bytes before the loop stops.
    if (text.size() > MARKER_MAX) whole = false;
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  auto parsed = tarn_domain::json::from_text<Marker>(text);
  // A marker with an empty id names no worktree and counts as none.
  if (!parsed || parsed->vireo_worktree.empty()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tarn_engine::worktrees

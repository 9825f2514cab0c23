/*
 * Keeps each discard on disk as a pair of files named by its sequence number, so that an undo can
 * read the patch back after a restart. Storing writes the patch first and the JSON record second,
 * and removal takes the record first, so a record marks a finished pair. Loading rests on that
 * order: it walks the folder, takes the pairs that are whole, deletes leftovers and the oldest
 * past the limit, and returns the records without reading their patches.
 */
#include "tarn-engine/src/git/revert.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "domain/json/record.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/util/atomic_file.hpp"

namespace tarn_engine::git_review {

namespace fs = std::filesystem;
using error::EngineError;

namespace {

// The record beside the patch.
struct StoredRevert {
  std::string id;
  std::string workspace_id;
  std::vector<std::string> paths;
  bool staged = false;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(StoredRevert, TARN_FIELD(id), TARN_FIELD(workspace_id), TARN_FIELD(paths),
                                  TARN_FIELD(staged));

// A record names at most a whole request's paths; more is not ours.
constexpr std::size_t RECORD_LIMIT = 64u << 20;

// Twenty digits hold the largest 64-bit number, 18446744073709551615, so every name has the one
// length that seq_of accepts. Sequence 7 becomes 00000000000000000007.
std::string name_of(std::uint64_t seq) { return fmt::format("{:020}", seq); }
fs::path patch_file(const fs::path& dir, std::uint64_t seq) { return dir / (name_of(seq) + ".patch"); }
fs::path record_file(const fs::path& dir, std::uint64_t seq) { return dir / (name_of(seq) + ".json"); }

EngineError io(std::string_view step, int code) { return error::io_error(step, code); }

Result<void> write_file(const fs::path& file, std::string_view bytes) {
  // The temporary file sits beside its target, such as 00000000000000000007.json.tmp. One left by
  // a stop has a stem that still ends in .json, so seq_of rejects it and the next load removes it.
  fs::path tmp = file;
  tmp += ".tmp";
  if (auto ec = util::write_atomic(file, bytes, tmp))
    return std::unexpected(io("keeping a discard", ec.value()));
  return ok();
}

// A regular file of the folder, not followed through a link, up to `limit` bytes.
Result<std::optional<std::string>> read_capped(const fs::path& file, std::size_t limit) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO
  // without a writer. A failed open gives an empty optional, not an error.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::optional<std::string>();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::optional<std::string>();
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the expected size means the file shrank after fstat. That sets no errno,
    // so EIO stands in; the code is taken before close, which may change errno.
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(io("reading a kept discard", code));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// The inverse of name_of. Signs and letters give none, and so does 99999999999999999999, which has
// twenty digits but overflows 64 bits.
std::optional<std::uint64_t> seq_of(std::string_view stem) {
  if (stem.size() != 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), v);
  if (ec != std::errc() || p != stem.data() + stem.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<void> store_revert(const fs::path& dir, const RevertRecord& record) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io("making the discards folder", ec.value()));
  TRY(write_file(patch_file(dir, record.seq), record.patch));
  const StoredRevert stored{record.id, record.workspace_id, record.paths, record.staged};
  auto written = write_file(record_file(dir, record.seq), tarn_domain::json::to_text(stored));
  // Without a record the patch could not be listed, so it is taken away again. The caller gets the
  // write error, and a failure of this removal is ignored.
  if (!written) {
    fs::remove(patch_file(dir, record.seq), ec);
    return written;
  }
  return ok();
}

Result<std::string> read_revert_patch(const fs::path& dir, std::uint64_t seq, std::size_t limit) {
  auto patch = TRY(read_capped(patch_file(dir, seq), limit));
  if (!patch) return std::unexpected(EngineError::corruption("kept discard"));
  return std::move(*patch);
}

void remove_revert(const fs::path& dir, std::uint64_t seq) {
  std::error_code ec;
  fs::remove(record_file(dir, seq), ec);
  fs::remove(patch_file(dir, seq), ec);
}

Result<std::vector<RevertRecord>> load_reverts(const fs::path& dir, std::size_t limit) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::vector<RevertRecord>{};
  // Ordered by sequence number, since a directory is listed in no fixed order; the oldest-first
  // result and the trimming at the end rest on this.
  std::map<std::uint64_t, RevertRecord> found;
  std::vector<fs::path> stray;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    const auto seq = seq_of(file.stem().string());
    if (!seq || file.extension() != ".json") {
      // A patch is kept only beside its record; anything else is a stop mid-write.
      if (!(seq && file.extension() == ".patch")) stray.push_back(file);
      continue;
    }
    auto text = read_capped(file, RECORD_LIMIT);
    std::optional<StoredRevert> stored;
    if (text && *text)
      if (auto parsed = tarn_domain::json::from_text<StoredRevert>(**text)) stored = std::move(*parsed);
    struct stat st {};
    // lstat looks at the entry itself, so a link in place of the patch fails the check. The patch
    // is measured here, not read.
    const bool patch_ok = ::lstat(patch_file(dir, *seq).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          static_cast<std::uint64_t>(st.st_size) <= limit;
    if (!stored || !patch_ok) {
      remove_revert(dir, *seq);
      continue;
    }
    found.emplace(*seq, RevertRecord{.id = std::move(stored->id),
                                     .workspace_id = std::move(stored->workspace_id),
                                     .patch = {},
                                     .paths = std::move(stored->paths),
                                     .staged = stored->staged,
                                     .seq = *seq});
  }
  // Leaves before any patch is judged an orphan: after a listing that broke off, `found` lacks the
  // records not yet reached, and the last pass would delete their patches.
  if (ec) return std::unexpected(io("reading the discards folder", ec.value()));
  for (const auto& file : stray) {
    const auto seq = seq_of(file.stem().string());
    if (seq && file.extension() == ".patch" && found.contains(*seq)) continue;
    if (seq && file.extension() == ".patch" && fs::exists(record_file(dir, *seq), ec)) continue;
    fs::remove(file, ec);
  }
  // Patches whose record was removed above, or never written.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto seq = seq_of(it->path().stem().string());
    if (seq && it->path().extension() == ".patch" && !found.contains(*seq)) fs::remove(it->path(), ec);
  }
  std::vector<RevertRecord> out;
  out.reserve(found.size());
  for (auto& [seq, record] : found) out.push_back(std::move(record));
  // With 23 records the three lowest numbers go, files included.
  while (out.size() > REVERTS_KEPT) {
    remove_revert(dir, out.front().seq);
    out.erase(out.begin());
  }
  return out;
}

}  // namespace tarn_engine::git_review

/*
 * Decides whether a worktree's checkout still belongs to its repository, and runs git in a folder
 * or in such a checkout. The check follows the pointers both ways: from the checkout's .git file
 * to a git folder directly under the repository's shared worktrees folder, then from that folder's
 * own gitdir file back to the checkout. The canonical paths it yields are what git_at turns into
 * explicit arguments before handing over to git_in. The path helpers report a failure as an empty
 * optional, so a missing, odd or oversized file ends in the same refusal.
 */
#include "tarn-engine/src/worktrees/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "domain/json/utf8.hpp"

namespace tarn_engine::worktrees {

namespace fs = std::filesystem;

namespace {

// git's pointer files are one short line.
constexpr std::size_t POINTER_MAX = 4096;

// The text of a small regular file reached through no link at its last step.
std::optional<std::string> pointer_text(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // turns away what isn't a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= POINTER_MAX) {
    std::string got;
    // One byte over the cap, so a file that grew after the fstat is noticed: 4097 bytes end the
    // loop with `text` still unset.
    char buf[POINTER_MAX + 1];
    while (got.size() <= POINTER_MAX) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) text = std::move(got);
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (text && text->size() > POINTER_MAX) text.reset();
  }
  ::close(fd);
  while (text && !text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // The length 2 is given because the literal starts with a NUL, which would otherwise end it at
  // once.
  if (text && (text->empty() || text->find_first_of(std::string_view("\0\n", 2)) != std::string::npos))
    return std::nullopt;
  return text;
}

// A path a pointer file names; a relative one is read from `base`.
fs::path named(std::string_view text, const fs::path& base) {
  fs::path p{std::string(text)};
  return p.is_absolute() ? p : base / p;
}

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The folder a ".git" file names ("gitdir: <path>").
std::optional<fs::path> gitdir_of(const fs::path& folder) {
  auto text = pointer_text(folder / ".git");
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  // Skips the 8 characters of "gitdir: ". The result may still hold ".." or links until real_path
  // resolves it.
  return named(std::string_view(*text).substr(8), folder);
}

// The git folder every worktree of the repository shares: its .git folder,
// or, when the project is itself a linked worktree, the folder named by the
// commondir of the git folder its .git file names.
std::optional<fs::path> common_dir(const fs::path& repository) {
  struct stat st {};
  const fs::path dot = repository / ".git";
  // lstat, so a link named .git isn't taken for a folder; it falls to gitdir_of, whose open
  // refuses links.
  if (::lstat(dot.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return real_path(dot);
  auto own = gitdir_of(repository);
  if (!own) return std::nullopt;
  auto common = pointer_text(*own / "commondir");
  // With no readable commondir, the named git folder is itself taken as the shared one.
  if (!common) return real_path(*own);
  return real_path(named(*common, *own));
}

}  // namespace

std::optional<Checkout> checked_checkout(const fs::path& path, const fs::path& repository) {
  auto here = real_path(path);
  auto pointed = gitdir_of(path);
  if (!here || !pointed) return std::nullopt;
  auto git_dir = real_path(*pointed);
  auto common = common_dir(repository);
  // With /r/.git shared, /r/.git/worktrees/a passes, while /r/.git/worktrees/a/b and /r/other
  // don't.
  if (!git_dir || !common || git_dir->parent_path() != *common / "worktrees") return std::nullopt;
  struct stat st {};
  if (::lstat(git_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // git's own record of where this worktree is checked out.
  auto back = pointer_text(*git_dir / "gitdir");
  if (!back) return std::nullopt;
  const fs::path recorded = named(*back, *git_dir);
  // A recorded folder that can't be resolved gives an empty optional, which never equals `here`,
  // known to hold a value by now.
  if (recorded.filename() != ".git" || real_path(recorded.parent_path()) != here) return std::nullopt;
  return Checkout{.path = here->native(), .git_dir = git_dir->native()};
}

boost::asio::awaitable<Result<git::Out>> git_at(fs::path program, Checkout checkout,
                                                std::vector<std::string> args, git::EnvList env,
                                                std::chrono::nanoseconds timeout, git::Mode mode,
                                                std::size_t out_limit) {
  // git's global options must come before the subcommand that starts `args`. Built before
  // checkout.path is moved away below.
  std::vector<std::string> full = {"--git-dir=" + checkout.git_dir, "--work-tree=" + checkout.path};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto running = git_in(std::move(program), std::move(checkout.path), std::move(full), std::move(env),
                        timeout, mode, out_limit);
  co_return co_await std::move(running);
}

boost::asio::awaitable<Result<git::Out>> git_in(std::filesystem::path program, std::string root,
                                                std::vector<std::string> args, git::EnvList env,
                                                std::chrono::nanoseconds timeout, git::Mode mode,
                                                std::size_t out_limit) {
  git::RunParams params{.program = std::move(program),
                        .root = std::move(root),
                        .args = std::move(args),
                        .env = std::move(env),
                        .timeout = timeout,
                        .mode = mode,
                        .out_limit = out_limit};
  auto running = git::run_git(std::move(params));
  co_return co_await std::move(running);
}

// "a\0\0b" gives "a" and "b": empty fields are dropped without counting towards `max`, and a last
// name needs no closing NUL.
std::vector<std::string> nul_names(std::string_view raw, std::size_t max) {
  std::vector<std::string> out;
  while (!raw.empty() && out.size() < max) {
    auto nul = raw.find('\0');
    std::string_view name = raw.substr(0, nul);
    if (!name.empty()) out.push_back(tarn_domain::json::lossy_utf8(name));
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return out;
}

// An lstat error of another kind, such as an unsearchable parent folder, also gives false; a
// dangling link gives true.
bool examinable(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tarn_engine::worktrees

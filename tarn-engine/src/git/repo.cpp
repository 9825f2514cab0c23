/*
 * Reads a repository's state into a Repo and answers questions from that snapshot. open_repo runs
 * the four listings together, then parses status, configuration and refs into the fields. The
 * lookups for push remote, default branch and base ref search those fields without starting git,
 * so they don't see later changes; count, valid_branch and unpushed may run git again. The
 * methods' git commands pass through Repo::run, which supplies the program and the root.
 */
#include "tarn-engine/src/git/repo.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

asio::awaitable<Result<Out>> Repo::git(std::vector<std::string> args, Mode mode,
                                       std::size_t out_limit) const {
  return run(std::move(args), {}, std::nullopt, GIT_TIMEOUT, mode, out_limit);
}

asio::awaitable<Result<Out>> Repo::run(std::vector<std::string> args, EnvList env,
                                       std::optional<std::string> input, std::chrono::nanoseconds timeout,
                                       Mode mode, std::size_t out_limit) const {
  return run_git(RunParams{.program = program,
                           .root = root,
                           .args = std::move(args),
                           .env = std::move(env),
                           .input = std::move(input),
                           .timeout = timeout,
                           .mode = mode,
                           .out_limit = out_limit});
}

asio::awaitable<std::uint32_t> Repo::count(std::vector<std::string> args) const {
  auto running = git(std::move(args));
  auto out = co_await std::move(running);
  // A failed run and unreadable output both give 0, so a caller can't tell them from a true count
  // of zero.
  if (!out || !out->ok) co_return 0;
  co_return parse_u32(out->text()).value_or(0);
}

asio::awaitable<bool> Repo::valid_branch(std::string name) const {
  // Refused before git starts, which also keeps a name with a leading dash from being read as an
  // option. Git must then print the very same name, so a shorthand it expands to another branch
  // doesn't pass.
  if (!plausible_branch(name)) co_return false;
  auto running = git({"check-ref-format", "--branch", name});
  auto out = co_await std::move(running);
  co_return out && out->ok && out->text() == name;
}

asio::awaitable<std::uint32_t> Repo::unpushed() const {
  if (!status.oid) co_return 0;
  // With no usable comparison, this counts the commits on HEAD that no known branch of the push
  // remote reaches: three new commits on top of origin/main give 3, even if the branch itself was
  // never pushed.
  if (!upstream || !status.upstream || !status.compared) {
    auto r = push_remote();
    if (!r) co_return 0;
    auto counting = count({"rev-list", "--count", "HEAD", "--not", "--remotes=" + *r});
    co_return co_await std::move(counting);
  }
  co_return status.ahead;
}

std::optional<std::string> Repo::push_remote() const {
  // The upstream wins over origin, and origin over a sole other remote. Two remotes "fork" and
  // "mirror" without an upstream give none rather than a guess.
  if (upstream) return upstream->first;
  for (const auto& [name, url] : remotes)
    if (name == "origin") return name;
  if (remotes.size() == 1) return remotes.front().first;
  return std::nullopt;
}

bool Repo::has_ref(std::string_view name) const {
  for (const auto& [ref, target] : refs)
    if (ref == name) return true;
  return false;
}

std::optional<std::string> Repo::default_branch() const {
  if (auto r = push_remote()) {
    const std::string head = "refs/remotes/" + *r + "/HEAD";
    const std::string prefix = "refs/remotes/" + *r + "/";
    for (const auto& [ref, target] : refs)
      if (ref == head) {
        // The remote's HEAD is a symbolic ref: a target of refs/remotes/origin/release/2 gives
        // "release/2", slashes kept. If it is missing or points elsewhere, main and then master
        // are tried, on the remote before locally.
        if (target && target->starts_with(prefix)) return target->substr(prefix.size());
        break;
      }
    if (has_ref(prefix + "main")) return "main";
    if (has_ref(prefix + "master")) return "master";
  }
  if (has_ref("refs/heads/main")) return "main";
  if (has_ref("refs/heads/master")) return "master";
  return std::nullopt;
}

std::optional<std::string> Repo::base_ref(std::string_view branch) const {
  if (auto r = push_remote()) {
    // The remote's copy is preferred to the local branch, which may lag behind it. The result is a
    // full ref name, so a tag of the same name can't be meant.
    std::string remote = "refs/remotes/" + *r + "/" + std::string(branch);
    if (has_ref(remote)) return remote;
  }
  std::string local = "refs/heads/" + std::string(branch);
  if (has_ref(local)) return local;
  return std::nullopt;
}

std::optional<std::string> Repo::github() const {
  auto r = push_remote();
  if (!r) return std::nullopt;
  for (const auto& [name, url] : remotes)
    if (name == *r) return github::github_remote(url);
  return std::nullopt;
}

namespace {

bool has_entry(const std::string& path) {
  struct stat st;
  // Existence is enough, since .git is a plain file in a linked worktree or a submodule.
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps git status from taking the index lock just to refresh the index, so a read doesn't get in
// the way of another git command.
EnvList no_optional_locks() { return {{"GIT_OPTIONAL_LOCKS", "0"}}; }

}  // namespace

asio::awaitable<Result<std::optional<Repo>>> open_repo(std::string root) {
  auto program = github::git_path();
  // Git itself would search the parent directories, so without the .git test a plain folder inside
  // a larger repository would open as that repository.
  if (!program || !has_entry(root + "/.git")) co_return std::optional<Repo>();
  Repo repo{.program = *program, .root = root};
  // The runs use repo by reference, so it must stay in place until all four have finished; it is
  // moved out only at the end.
  auto read = [&repo](std::vector<std::string> args) {
    return repo.run(std::move(args), no_optional_locks(), std::nullopt, GIT_TIMEOUT, Mode::read,
                    listing_limit());
  };
  auto status_run = read({"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
  auto dir_run = read({"rev-parse", "--absolute-git-dir"});
  auto config_run =
      read({"config", "-z", "--get-regexp", "^(remote\\..*\\.url|branch\\..*\\.(remote|merge))$"});
  // The NUL separates the name from the symbolic target, which is empty for an ordinary ref and
  // becomes nullopt below.
  auto refs_run = read({"for-each-ref", "--format=%(refname)%00%(symref)", "refs/heads/", "refs/remotes/"});
  auto [status, dir, config, refs] =
      co_await (std::move(status_run) && std::move(dir_run) && std::move(config_run) && std::move(refs_run));
  // Status and git directory are required. Configuration and refs may fail and leave their fields
  // empty: git config exits with an error when nothing matches, as in a repository with no
  // remotes.
  if (!status) co_return std::unexpected(std::move(status).error());
  if (!dir) co_return std::unexpected(std::move(dir).error());
  if (!status->ok || !dir->ok) co_return std::optional<Repo>();
  // A part of a listing would be read as the whole repository.
  if (status->cut || (config && config->cut) || (refs && refs->cut))
    co_return std::unexpected(refuse("This repository is too large to read here. Use git in a terminal."));

  repo.status = parse_status(status->out);
  repo.git_dir = dir->text();
  repo.operation = operation_of(repo.git_dir);
  const auto entries =
      config ? config_entries(config->out) : std::vector<std::pair<std::string, std::string>>{};
  for (const auto& [key, value] : entries) {
    // 11 is the length of "remote." plus ".url", so the 17 characters of "remote.origin.url" leave
    // the 6 of "origin". The size test keeps the subtraction from wrapping below zero.
    if (key.size() >= 11 && key.starts_with("remote.") && key.ends_with(".url")) {
      std::string name = key.substr(7, key.size() - 11);
      if (!name.starts_with('-')) repo.remotes.emplace_back(std::move(name), value);
    }
  }
  if (repo.status.head) {
    const std::string base = "branch." + *repo.status.head + ".";
    const std::string* remote = nullptr;
    const std::string* merge = nullptr;
    for (const auto& [key, value] : entries)
      if (!remote && key == base + "remote") remote = &value;
    for (const auto& [key, value] : entries)
      if (!merge && key == base + "merge") merge = &value;
    // A remote of "." means the branch tracks another local branch, which is no place to push to.
    // Cutting 11 characters removes "refs/heads/", so "refs/heads/feature/x" becomes "feature/x".
    if (remote && merge && *remote != "." && !remote->starts_with('-') && merge->starts_with("refs/heads/"))
      repo.upstream.emplace(*remote, merge->substr(11));
  }
  if (refs) {
    std::string text = tarn_domain::json::lossy_utf8(refs->out);
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (auto z = line.find('\0'); z != std::string_view::npos) {
        std::string_view target = line.substr(z + 1);
        repo.refs.emplace_back(std::string(line.substr(0, z)),
                               target.empty() ? std::nullopt : std::optional<std::string>(target));
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  co_return std::optional<Repo>(std::move(repo));
}

bool plausible_branch(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '-' || name == "HEAD") return false;
  if (name.find("@{") != std::string_view::npos) return false;
  // Code points, read leniently: malformed bytes are neither space nor control.
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // Two bytes C2 85 decode to (2 << 6) | 5 = 0x85, a control character that is refused below. A
    // lead byte too near the end for its sequence is taken alone.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < name.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < name.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < name.size()) {
      len = 4;
      cp = 0x10000;
    }
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control || util::unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> config_entries(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto z = raw.find('\0');
    std::string piece = tarn_domain::json::lossy_utf8(raw.substr(0, z));
    // Git puts a newline between key and value, so the split is at the first one and later
    // newlines stay in the value. A key set without a value has no newline and is dropped.
    if (auto nl = piece.find('\n'); !piece.empty() && nl != std::string::npos)
      out.emplace_back(piece.substr(0, nl), piece.substr(nl + 1));
    if (z == std::string_view::npos) break;
    raw.remove_prefix(z + 1);
  }
  return out;
}

EngineError refuse(std::string message) { return error::refused(std::move(message)); }

EngineError refuse_with(std::string message, std::string_view kind, std::string_view output) {
  nlohmann::json details = nlohmann::json::object();
  details["kind"] = std::string(kind);
  // Only the end of long output is kept, which bounds the size of the details.
  details["output"] = tail(output, 4000);
  return refuse(std::move(message)).with_details(std::move(details));
}

std::string nul(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += item;
    // The NUL ends each item, the last included, so paths with spaces or newlines stay whole. An
    // empty list gives an empty string.
    out += '\0';
  }
  return out;
}

std::string nul(const std::vector<tarn_domain::api::GitChange>& changes) {
  std::string out;
  for (const auto& c : changes) {
    out += c.path;
    out += '\0';
    // A change with a second path adds two entries, path first and then from, so git is given both
    // sides of a rename.
    if (c.from) {
      out += *c.from;
      out += '\0';
    }
  }
  return out;
}

}  // namespace tarn_engine::git

/*
 * Answers the account, repository, project and clone requests by combining gh runs, local git
 * files and a small HTTP client used for avatars. Text from gh is parsed as JSON, and names are
 * checked before they go into an answer or a command. Avatars are optional extras: a failed fetch
 * leaves the picture out and doesn't fail the request. The override and the avatar cache each have
 * their own mutex, held only for short lookups and updates and never across a co_await.
 */
#include "tarn-engine/src/github/github.hpp"

#include "domain/json/utf8.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/github/fetch.hpp"
#include "tarn-engine/src/github/gh.hpp"
#include "tarn-engine/src/github/hosts.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/data_url.hpp"
#include "tarn-engine/src/workspace/registry.hpp"

namespace tarn_engine::github {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
using error::EngineError;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view INSTALL_REASON =
    "Install the GitHub CLI (gh) and sign in with `gh auth login` to open your repositories.";
// One request asks for 100 entries, the most recently pushed first, and no further page is
// fetched, so the list holds at most 100 repositories.
constexpr std::string_view REPOS_ENDPOINT =
    "user/repos?per_page=100&sort=pushed&affiliation=owner,collaborator,organization_member";
constexpr std::size_t MOST_AVATAR_BYTES = 262'144;

using error::refused;

// A text that is not JSON reads as null.
json read_json(std::string_view text) {
  auto value = tarn_domain::json::read_value(text);
  return value ? std::move(*value) : json();
}

std::optional<std::string> string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Space is below 0x21 and fails, as do control characters and bytes outside ASCII, whether char is
// signed or not. An empty text passes.
bool visible_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

bool image_type(std::string_view type) {
  return type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp";
}

struct Placed {
  fs::path destination;
  std::optional<EngineError> failure;
};

// Makes the parent folder and picks the clone's folder in it.
Placed place_clone(fs::path& parent, std::string& name) {
  std::error_code ec;
  // An existing folder is no error here. A parent created by this call stays in place if the clone
  // fails later.
  fs::create_directories(parent, ec);
  if (ec)
    return {{},
            EngineError(ErrorCode::PathRejected, RetryClass::NEVER,
                        "cannot create " + parent.string() + ": " + ec.message())};
  return {free_folder(parent, name), std::nullopt};
}

std::optional<std::pair<std::string, std::optional<std::string>>> clone_of(std::string& root) {
  return repo_of(fs::path(root));
}

}  // namespace

GitHub::GitHub(Engine& engine) : engine_(engine) {}
GitHub::~GitHub() = default;

// An override is returned without checking that the file exists. The lock is released before the
// PATH search, so disk access doesn't hold up other users of the override.
std::optional<fs::path> GitHub::gh_binary() const {
  {
    std::lock_guard lock(gh_mu_);
    if (gh_override_) return gh_override_;
  }
  return gh_path();
}

void GitHub::use_gh(std::optional<fs::path> path) {
  std::lock_guard lock(gh_mu_);
  gh_override_ = std::move(path);
}

bool GitHub::gh_stand_in() const {
  std::lock_guard lock(gh_mu_);
  return gh_override_.has_value();
}

const http::Client& GitHub::http() {
  // There is no lock around this check, so calls must stay on the engine thread. The client is
  // then kept for the life of this object, together with the loopback setting read at that moment.
  if (!http_) {
    http::Settings settings;
    // Only a test aims the avatar host at a plain-http server (the client
    // allows that on loopback alone).
    settings.allow_loopback_http = hosts().avatars.starts_with("http://");
    auto client = http::Client::create(engine_.executor(), std::move(settings));
    if (!client) throw Panic("the GitHub HTTP client cannot be made: " + client.error());
    http_ = std::make_unique<http::Client>(std::move(*client));
  }
  return *http_;
}

asio::awaitable<Result<std::string>> GitHub::gh_login() {
  auto asking = gh(gh_binary(), {"api", "user"}, 60s);
  auto asked = co_await std::move(asking);
  auto out = CO_TRY(std::move(asked));
  auto login = string_at(read_json(out), "login");
  // The validator takes full names, so a dummy repository part turns the login into one: "octo" is
  // tested as "octo/x". Text that isn't JSON reads as null, has no login and ends in the same
  // error.
  if (!login || !valid_full_name(*login + "/x"))
    co_return std::unexpected(refused("GitHub sent an unreadable account"));
  co_return std::move(*login);
}

// The cache is read under the lock, the lock is dropped for the download, and the result is stored
// under it again. Two calls for the same uncached login may therefore both download, and the later
// one overwrites the entry. A time-out or a wrong type is stored as a miss as well, so that login
// isn't tried again while this object lives.
asio::awaitable<std::optional<std::string>> GitHub::avatar(std::string login) {
  {
    std::lock_guard lock(avatars_mu_);
    if (auto it = avatars_.find(login); it != avatars_.end()) co_return it->second;
  }
  const Hosts& h = hosts();
  const auto allowed = std::array{origin_of(h.avatars), origin_of(h.web)};
  RedirectRule rule = [allowed](std::string_view target, int) {
    auto origin = origin_of(target);
    for (const auto& a : allowed)
      if (origin && a && *origin == *a) return Redirect::follow;
    // Stopping hands back the redirect answer, whose 3xx status fails the success check below, so
    // a target outside the two origins ends as no avatar.
    return Redirect::stop;
  };
  // One deadline covers the redirects and the body together, so the whole download gets 10
  // seconds, not each step.
  const auto deadline = http::Clock::now() + 10s;
  std::optional<std::string> found;
  auto fetching = get_following(http(), h.avatars + "/" + login + "?s=64", {}, deadline, std::move(rule));
  auto fetched = co_await std::move(fetching);
  if (fetched && fetched->status() >= 200 && fetched->status() <= 299) {
    auto type = fetched->header("content-type");
    // The type must match exactly: "image/png" passes, but "image/png; charset=binary" does not.
    if (type && visible_ascii(*type) && image_type(*type)) {
      std::string kind(*type);
      auto reading = read_body(*fetched, deadline, MOST_AVATAR_BYTES);
      auto body = co_await std::move(reading);
      if (body) found = util::data_url(kind, *body);
    }
  }
  std::lock_guard lock(avatars_mu_);
  avatars_[login] = found;
  co_return found;
}

// A missing gh or a failed sign-in is an ordinary answer with a reason to show, not an error
// result.
asio::awaitable<Result<api::GithubStatus>> GitHub::github_status() {
  if (!gh_binary()) co_return api::GithubStatus{.reason = std::string(INSTALL_REASON)};
  auto asking = gh_login();
  auto login = co_await std::move(asking);
  if (!login) co_return api::GithubStatus{.reason = std::move(login.error().message)};
  api::GithubStatus status{.available = true, .login = *login};
  // With an override in place no avatar is requested, so this path makes no HTTP request of its
  // own.
  if (!gh_stand_in()) {
    auto fetching = avatar(*login);
    status.avatar = co_await std::move(fetching);
  }
  co_return status;
}

asio::awaitable<Result<api::GithubReposResponse>> GitHub::github_repos() {
  auto asking = gh(gh_binary(), {"api", std::string(REPOS_ENDPOINT)}, 60s);
  auto asked = co_await std::move(asking);
  auto out = CO_TRY(std::move(asked));
  auto list = tarn_domain::json::read_value(out);
  if (!list) co_return std::unexpected(refused("GitHub sent an unreadable list"));
  api::GithubReposResponse answer;
  // Text that can't be parsed is an error, but valid JSON of another shape gives an empty list.
  if (!list->is_array()) co_return answer;
  for (const json& element : *list) {
    auto full_name = string_at(element, "full_name");
    // An entry without a usable full name is skipped and the rest are kept. Passing this check
    // also proves the element is an object, which the find calls below rely on.
    if (!full_name || !valid_full_name(*full_name)) continue;
    api::GithubRepo repo{.full_name = std::move(*full_name)};
    repo.name = string_at(element, "name").value_or("");
    if (auto owner = element.find("owner"); owner != element.end())
      repo.owner = string_at(*owner, "login").value_or("");
    if (auto p = element.find("private"); p != element.end())
      repo.private_ = p->is_boolean() && p->get<bool>();
    if (auto description = string_at(element, "description")) repo.description = truncate(*description, 200);
    repo.pushed_at = string_at(element, "pushed_at");
    answer.repos.push_back(std::move(repo));
  }
  co_return answer;
}

// Workspaces are handled one after another, so several projects of one owner download its avatar
// once and then take it from the cache. Those that aren't GitHub clones are left out.
asio::awaitable<Result<api::GithubProjectsResponse>> GitHub::github_projects() {
  auto listing = engine_.workspaces().list_workspaces();
  auto listed = co_await std::move(listing);
  auto workspaces = CO_TRY(std::move(listed));
  api::GithubProjectsResponse answer;
  for (auto& ws : workspaces) {
    auto reading = runtime::run_blocking(&clone_of, ws.root_path);
    auto clone = co_await std::move(reading);
    if (!clone) continue;
    api::GithubProject project{.workspace_id = std::move(ws.workspace_id),
                               .full_name = clone->first,
                               .owner = clone->first.substr(0, clone->first.find('/')),
                               .branch = std::move(clone->second)};
    if (!gh_stand_in()) {
      auto fetching = avatar(project.owner);
      project.avatar = co_await std::move(fetching);
    }
    answer.projects.push_back(std::move(project));
  }
  co_return answer;
}

// The order matters: name and parent path are checked before anything touches the disk, the
// destination is chosen before gh runs, and the workspace is opened only after the clone succeeds.
// The first failing step ends the request with its error. The clone may take up to 900 seconds.
asio::awaitable<Result<api::WorkspaceInfo>> GitHub::github_clone(api::GithubCloneRequest request) {
  if (!valid_full_name(request.full_name))
    co_return std::unexpected(EngineError(ErrorCode::InvalidRequest, RetryClass::NEVER,
                                          "not a GitHub repository name (owner/name)"));
  fs::path parent(request.parent_dir);
  if (!parent.is_absolute())
    co_return std::unexpected(EngineError(ErrorCode::InvalidRequest, RetryClass::NEVER,
                                          "the parent folder must be an absolute path"));
  // The part after the slash names the folder, so "octo/hello" goes to "hello", or "hello-2" when
  // that is taken.
  std::string name = request.full_name.substr(request.full_name.find('/') + 1);
  auto placing = runtime::run_blocking(&place_clone, std::move(parent), std::move(name));
  auto placed = co_await std::move(placing);
  if (placed.failure) co_return std::unexpected(std::move(*placed.failure));
  std::string destination = placed.destination.string();
  if (!tarn_domain::json::valid_utf8(destination))
    co_return std::unexpected(
        EngineError(ErrorCode::PathRejected, RetryClass::NEVER, "folder name is not valid UTF-8"));
  auto cloning = gh(gh_binary(), {"repo", "clone", request.full_name, destination}, 900s);
  auto cloned = co_await std::move(cloning);
  CO_TRY(std::move(cloned));
  auto opening = engine_.workspaces().open_workspace(std::move(destination));
  co_return co_await std::move(opening);
}

}  // namespace tarn_engine::github

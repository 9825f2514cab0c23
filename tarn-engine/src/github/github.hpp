// The GitHub subsystem: the GitHub command-line tool (a substitute set at
// start, else the one found on the system), the signed-in account with its
// avatar, its repositories, the opened projects that are GitHub clones, and
// new clones. Reached as engine.github(). Between requests it keeps only the
// gh override and the avatar cache; no GitHub token is ever held here, every
// authenticated call goes through gh.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/api/git.hpp"
#include "domain/api/github.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
namespace http {
class Client;
}
}  // namespace tarn_engine

namespace tarn_engine::github {

class GitHub {
 public:
  explicit GitHub(Engine& engine);
  ~GitHub();
  GitHub(const GitHub&) = delete;
  GitHub& operator=(const GitHub&) = delete;

  // The substitute when one is set, else the gh found on the system.
  std::optional<std::filesystem::path> gh_binary() const;
  void use_gh(std::optional<std::filesystem::path> path);
  bool gh_stand_in() const;

  // The signed-in login, checked as a GitHub owner name.
  boost::asio::awaitable<Result<std::string>> gh_login();
  // The avatar of a login as a data URL, cached for the process (misses too).
  boost::asio::awaitable<std::optional<std::string>> avatar(std::string login);

  boost::asio::awaitable<Result<tarn_domain::api::GithubStatus>> github_status();
  boost::asio::awaitable<Result<tarn_domain::api::GithubReposResponse>> github_repos();
  boost::asio::awaitable<Result<tarn_domain::api::GithubProjectsResponse>> github_projects();
  boost::asio::awaitable<Result<tarn_domain::api::WorkspaceInfo>> github_clone(
      tarn_domain::api::GithubCloneRequest request);

 private:
  const http::Client& http();

  Engine& engine_;
  // "gh override"
  mutable std::mutex gh_mu_;
  std::optional<std::filesystem::path> gh_override_;
  // "avatars"
  std::mutex avatars_mu_;
  std::map<std::string, std::optional<std::string>, std::less<>> avatars_;
  // The shared avatar client, made on first use on the engine thread.
  std::unique_ptr<http::Client> http_;
};

}  // namespace tarn_engine::github

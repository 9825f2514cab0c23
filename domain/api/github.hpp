// GitHub records: the command-line tool's account, the account's
// repositories, the opened projects that are GitHub clones, and pull
// requests. The clone request lives with the git records (git.hpp).
// Written records write every field (an unset optional as null); read records
// refuse undeclared keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// Only available is sure to hold a value. The three texts can each be null whatever it says, so
// the record does not promise a login when available is true or a reason when it is false.
struct GithubStatus {
  bool available = false;
  std::optional<std::string> login;
  std::optional<std::string> avatar;  // a data URL
  std::optional<std::string> reason;
};
TARN_JSON_RECORD(GithubStatus, TARN_FIELD(available), TARN_FIELD(login).optional(),
                 TARN_FIELD(avatar).optional(), TARN_FIELD(reason).optional());

struct GithubRepo {
  std::string full_name;
  std::string name;
  std::string owner;
  // private is a C++ keyword, hence the underscore; the record names the key "private" itself so
  // that the underscore stays out of the JSON.
  bool private_ = false;
  std::optional<std::string> description;
  std::optional<std::string> pushed_at;

  bool operator==(const GithubRepo&) const = default;
};
TARN_JSON_RECORD(GithubRepo, TARN_FIELD(full_name), TARN_FIELD(name), TARN_FIELD(owner),
                 field("private", &Self::private_), TARN_FIELD(description).optional(),
                 TARN_FIELD(pushed_at).optional());

struct GithubProject {
  std::string workspace_id;
  std::string full_name;
  std::string owner;
  // Can be null, unlike the two names above it, so a project may be listed without a branch.
  std::optional<std::string> branch;
  std::optional<std::string> avatar;  // the owner's, a data URL

  bool operator==(const GithubProject&) const = default;
};
TARN_JSON_RECORD(GithubProject, TARN_FIELD(workspace_id), TARN_FIELD(full_name), TARN_FIELD(owner),
                 TARN_FIELD(branch).optional(), TARN_FIELD(avatar).optional());

// Must stay above GithubPrInfo, which holds it in a std::optional and so needs the complete type.
struct GithubPullRequest {
  std::uint32_t number = 0;
  std::string url;
  bool draft = false;

  bool operator==(const GithubPullRequest&) const = default;
};
TARN_JSON_RECORD(GithubPullRequest, TARN_FIELD(number), TARN_FIELD(url), TARN_FIELD(draft));

// ready is a flag separate from blocker and reason, and the record does not force them to agree;
// code that fills this answer has to keep them consistent.
struct GithubPrInfo {
  bool ready = false;
  std::optional<std::string> blocker;
  std::optional<std::string> reason;
  std::optional<std::string> repo;
  std::optional<std::string> head;
  std::optional<std::string> base;
  std::uint32_t commits = 0;
  bool pushed = false;
  // Written as a nested object, or as null when unset. Test this for null rather than looking for
  // number 0, which is merely the initial value.
  std::optional<GithubPullRequest> existing;
  std::optional<std::string> login;
};
TARN_JSON_RECORD(GithubPrInfo, TARN_FIELD(ready), TARN_FIELD(blocker).optional(),
                 TARN_FIELD(reason).optional(), TARN_FIELD(repo).optional(), TARN_FIELD(head).optional(),
                 TARN_FIELD(base).optional(), TARN_FIELD(commits), TARN_FIELD(pushed),
                 TARN_FIELD(existing).optional(), TARN_FIELD(login).optional());

struct GithubPrCreateRequest {
  std::string workspace_id;
  std::string title;
  std::string body;
  std::string base;
  // Required despite the initialiser: a request that omits draft is refused, not taken as false.
  // The same holds for the four texts, though an empty body is accepted by the record.
  bool draft = false;
};
TARN_JSON_RECORD(GithubPrCreateRequest, TARN_FIELD(workspace_id), TARN_FIELD(title), TARN_FIELD(body),
                 TARN_FIELD(base), TARN_FIELD(draft));

}  // namespace tarn_domain::api

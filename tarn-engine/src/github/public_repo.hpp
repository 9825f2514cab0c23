// One public GitHub repository looked up over the REST API without
// credentials, for the agent's "github_repo" tool. The name comes from a
// model: it is checked before any request, and redirects may lead only to
// other repository addresses of the same API.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarn_engine::github {

// The repository's summary (a JSON object), or a message for the model.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> public_repo(std::string api_base,
                                                                               std::string full_name);

// Same origin as the API, no user, password or query, and a path of
// "/repositories/{id}" or "/repos/{owner}/{name}".
bool repo_redirect_allowed(const boost::urls::url_view& api_base, std::string_view target);

}  // namespace tarn_engine::github

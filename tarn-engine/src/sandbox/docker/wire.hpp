// The daemon's JSON forms of the sandbox's settings; for the docker module's
// own sources only.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"

namespace tarn_engine::sandbox::docker {

nlohmann::json host_config_json(const HostConfig& h);
nlohmann::json labels_json(const Labels& labels);
// {"label": ["tarn.owner=<owner>"]} as a query value.
std::string owner_filter(const std::string& owner);
// A parsed answer body; none when it is not JSON or nests deeper than the
// engine's reader allows (the daemon's answers are outside input).
std::optional<nlohmann::json> parse_body(std::string_view body);
// A member that must be true: false when missing or of another type.
bool flag(const nlohmann::json& object, std::string_view key);
// The "Id" of a create answer, when it has one.
std::optional<std::string> id_of(const std::string& body);
Labels labels_of(const nlohmann::json& v);

// Creates a container from `config` under `name`, attaches to its streams
// (`raw` for a TTY) and starts it; `what` names it in the errors. A failure
// leaves no container behind.
boost::asio::awaitable<DockerResult<AttachedContainer>> create_attach_start(DockerSandbox& docker,
                                                                            std::string name,
                                                                            nlohmann::json config,
                                                                            std::string what, bool raw);

}  // namespace tarn_engine::sandbox::docker

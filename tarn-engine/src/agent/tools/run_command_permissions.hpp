// The "run_command" of a run that carries permissions: its description says
// what network its commands reach, and three more arguments let the model ask
// the user for more access for one command. It takes the place of the plain
// definition in the run's tool list.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "domain/api/permissions.hpp"

namespace tarn_engine::agent::tools {

inline constexpr std::string_view NETWORK_OPEN = "network: the internet is open";
inline constexpr std::string_view NETWORK_REGISTRIES =
    "network: only package registries over HTTPS through the app's proxy, and hosts the user allowed; a "
    "connection "
    "to another host is refused, and the app may ask the user to allow it";
inline constexpr std::string_view NETWORK_CLOSED =
    "network: closed, except hosts the user allowed; a connection to another host is refused, and the app "
    "may ask "
    "the user to allow it";

// Open for full access, or for workspace writes with the network switch on;
// otherwise the registries line when the run may reach package registries,
// else the closed line.
std::string_view network_line(const tarn_domain::api::RunPermissions& permissions, bool packages);

nlohmann::json run_command_with_permissions(std::string_view network_line);

// Replaces the first "run_command" of the list in place; a list without one
// is left as it is.
void replace_run_command(nlohmann::json& list, std::string_view network_line);

}  // namespace tarn_engine::agent::tools

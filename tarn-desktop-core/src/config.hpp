// CoreConfig: the parsed command line of tarn-core. main makes it and moves it
// into serve; nothing changes it afterwards.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_desktop_core {

struct CoreConfig {
  std::optional<std::filesystem::path> data_dir;
  tarn_engine::credentials::CredentialBackend credentials;
  std::optional<std::string> scripted_provider;
  std::optional<std::filesystem::path> smoke_gh;
  std::optional<std::filesystem::path> import_home;
  bool smoke_panic = false;
  bool smoke_no_docker = false;
  // A smoke or scripted profile (--scripted-provider or --smoke-keychain): the
  // only runs that honour test knobs (util/test_knobs.hpp).
  bool test_profile = false;
  // Where public web reads may go; a scripted run reaches only the names the
  // --smoke-web-* arguments give it.
  tarn_engine::agent::research_sources::WebProfile web;

  // The arguments after the program name, in order; the error is the message
  // to log unchanged. Reads TARN_CLOUD_RUNTIME from the environment.
  static std::expected<CoreConfig, std::string> from_args(std::span<const std::string> args);
};

// A loopback http address: scheme http, host exactly 127.0.0.1, localhost or
// [::1], a port, and nothing that could make the real host differ.
bool is_loopback_http_url(std::string_view text);

}  // namespace tarn_desktop_core

#include "tarn-desktop-core/src/config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace tarn_desktop_core {

using tarn_engine::credentials::CredentialBackend;

bool is_loopback_http_url(std::string_view text) {
  // The authority of an http URL ends at the first '/', '?' or '#'. Requiring
  // the port's digits to run right up to that point (or the end) leaves no room
  // for user-info ("http://127.0.0.1:1@example.com/") or any other host.
  static constexpr std::string_view prefixes[] = {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"};
  for (std::string_view prefix : prefixes) {
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    std::size_t digits = 0;
    std::uint32_t port = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      port = port * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
      if (port > 65535) return false;
      ++digits;
    }
    if (digits == 0 || port == 0) return false;
    return digits == rest.size() || rest[digits] == '/' || rest[digits] == '?' || rest[digits] == '#';
  }
  return false;
}

std::expected<CoreConfig, std::string> CoreConfig::from_args(std::span<const std::string> args) {
  std::optional<std::filesystem::path> data_dir, smoke_gh, import_home;
  std::optional<std::string> scripted_provider;
  bool smoke_keychain = false, smoke_panic = false, smoke_no_docker = false, smoke_web = false;
  tarn_engine::agent::research_sources::WebProfile web;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--data-dir") {
      auto v = value();
      if (!v) return std::unexpected(std::string("--data-dir needs a value"));
      data_dir = *v;
    } else if (arg == "--scripted-provider") {
      auto v = value();
      if (!v) return std::unexpected(std::string("--scripted-provider needs a value"));
      if (!is_loopback_http_url(*v))
        return std::unexpected(std::string("--scripted-provider must be a loopback http url"));
      scripted_provider = *v;
    } else if (arg == "--smoke-gh") {
      auto v = value();
      if (!v) return std::unexpected(std::string("--smoke-gh needs a value"));
      if (!std::filesystem::path(*v).is_absolute())
        return std::unexpected(std::string("--smoke-gh must be an absolute path"));
      smoke_gh = *v;
    } else if (arg == "--import-home") {
      auto v = value();
      if (!v) return std::unexpected(std::string("--import-home needs a value"));
      if (!std::filesystem::path(*v).is_absolute())
        return std::unexpected(std::string("--import-home must be an absolute path"));
      import_home = *v;
    } else if (arg == "--smoke-keychain") {
      // Acts at once, even when a later argument fails.
      tarn_engine::credentials::use_smoke_service();
      smoke_keychain = true;
    } else if (arg == "--smoke-panic") {
      smoke_panic = true;
    } else if (arg == "--smoke-no-docker") {
      smoke_no_docker = true;
    } else if (arg == "--smoke-web-ca" || arg == "--smoke-web-resolve" || arg == "--smoke-web-connect") {
      auto v = value();
      if (!v) return std::unexpected(fmt::format("{} needs a value", arg));
      smoke_web = true;
      if (arg == "--smoke-web-ca") {
        if (!std::filesystem::path(*v).is_absolute())
          return std::unexpected(std::string("--smoke-web-ca must be an absolute path"));
        web.ca_files.push_back(*v);
      } else {
        auto added = arg == "--smoke-web-resolve" ? tarn_engine::agent::research_sources::add_resolve(web, *v)
                                                  : tarn_engine::agent::research_sources::add_route(web, *v);
        if (!added) return std::unexpected(fmt::format("{}: {}", arg, added.error()));
      }
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }

  // The profile checks apply to non-scripted runs only and are made before a
  // store is opened, so a refused command line opens nothing.
  if (!scripted_provider) {
    if (smoke_gh) return std::unexpected(std::string("--smoke-gh needs --scripted-provider"));
    if (import_home && !smoke_keychain)
      return std::unexpected(
          std::string("--import-home is for smoke profiles (with --scripted-provider or --smoke-keychain)"));
    if (smoke_panic) return std::unexpected(std::string("--smoke-panic needs --scripted-provider"));
    if (smoke_no_docker) return std::unexpected(std::string("--smoke-no-docker needs --scripted-provider"));
    // The smoke keychain profile may trust a test CA (its cloud tests reach a
    // loopback service); only a scripted run resolves names of its own.
    if (smoke_web && (!smoke_keychain || !web.names.empty() || !web.routes.empty()))
      return std::unexpected(std::string("the --smoke-web-* arguments need --scripted-provider"));
  }
  // A scripted run never reaches the public web: only the names given resolve.
  web.test = scripted_provider.has_value();
  const bool test_profile = scripted_provider.has_value() || smoke_keychain;

  const char* cloud = std::getenv("TARN_CLOUD_RUNTIME");
  // A scripted run keeps keys in memory, unless it asks for the smoke service
  // of the platform store (its sign-in tests read what was stored there).
  bool memory = (scripted_provider && !smoke_keychain) || (cloud != nullptr && std::strcmp(cloud, "1") == 0);
  return CoreConfig{
      .data_dir = std::move(data_dir),
      .credentials = memory ? CredentialBackend::in_memory() : CredentialBackend::platform_default(),
      .scripted_provider = std::move(scripted_provider),
      .smoke_gh = std::move(smoke_gh),
      .import_home = std::move(import_home),
      .smoke_panic = smoke_panic,
      .smoke_no_docker = smoke_no_docker,
      .test_profile = test_profile,
      .web = std::move(web),
  };
}

}  // namespace tarn_desktop_core

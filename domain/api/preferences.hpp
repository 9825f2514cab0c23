// The person's preferences: the stored record, its versioned view and the
// patch of one update. Every record here refuses undeclared keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// The first value of each enumeration is its default.
enum class Theme : std::uint8_t { system, light, dark };
TARN_JSON_ENUM(Theme, "system", "light", "dark");

enum class SendBehavior : std::uint8_t { steer, queue, stop_and_send };
TARN_JSON_ENUM(SendBehavior, "steer", "queue", "stop_and_send");

enum class SandboxBackend : std::uint8_t { docker, daytona, cloud };
TARN_JSON_ENUM(SandboxBackend, "docker", "daytona", "cloud");

enum class ModelAccess : std::uint8_t { plan, own_key };
TARN_JSON_ENUM(ModelAccess, "plan", "own_key");

struct ExperiencePreferences {
  bool desktop_notifications = false;
  bool sound_alerts = false;
  SendBehavior send_behavior = SendBehavior::steer;

  bool operator==(const ExperiencePreferences&) const = default;
};
TARN_JSON_RECORD(ExperiencePreferences, TARN_FIELD(desktop_notifications), TARN_FIELD(sound_alerts),
                 TARN_FIELD(send_behavior));

// Default-constructed, this is the record answered while nothing is stored.
struct Preferences {
  ExperiencePreferences experience;
  Theme theme = Theme::system;
  SandboxBackend sandbox = SandboxBackend::docker;
  ModelAccess models = ModelAccess::plan;

  bool operator==(const Preferences&) const = default;
};
TARN_JSON_RECORD(Preferences, TARN_FIELD(experience).defaulted(), TARN_FIELD(theme),
                 TARN_FIELD(sandbox).defaulted(), TARN_FIELD(models).defaulted());

// "version" is the stored 64-bit counter as decimal text.
struct PreferencesState {
  Preferences preferences;
  std::string version;
};
TARN_JSON_RECORD(PreferencesState, TARN_FIELD(preferences), TARN_FIELD(version));

// A present member replaces the stored one whole; absent or null keeps it.
struct PreferencesPatch {
  std::optional<ExperiencePreferences> experience;
  std::optional<Theme> theme;
  std::optional<SandboxBackend> sandbox;
  std::optional<ModelAccess> models;
};
TARN_JSON_RECORD(PreferencesPatch, TARN_FIELD(experience).optional().defaulted(),
                 TARN_FIELD(theme).optional().defaulted(), TARN_FIELD(sandbox).optional().defaulted(),
                 TARN_FIELD(models).optional().defaulted());

struct PreferencesUpdateRequest {
  std::string client_command_id;
  std::optional<std::string> expected_version;
  PreferencesPatch patch;
};
TARN_JSON_RECORD(PreferencesUpdateRequest, TARN_FIELD(client_command_id),
                 TARN_FIELD(expected_version).optional().defaulted(), TARN_FIELD(patch));

}  // namespace tarn_domain::api

// The studio's model catalog: twenty curated image and video models held in
// the program, in the order the interface lists them, and how the router's
// live model lists decide which can be used now and with what settings. The
// curated list is also what a request's model must be found in at all.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/studio.hpp"

namespace tarn_engine::studio::catalog {

inline constexpr std::string_view NO_KEY_NOTE = "Add an OpenRouter key in Settings to use Studio.";
inline constexpr std::string_view KEY_UNREADABLE_NOTE = "The OpenRouter key could not be read: ";
inline constexpr std::string_view LIVE_FAILED_NOTE =
    "OpenRouter's model list could not be loaded. Try again later.";
inline constexpr std::string_view NOT_OFFERED = "Not offered by OpenRouter right now.";
inline constexpr std::string_view NEEDS_REFERENCE =
    "This model needs a reference image, which Studio does not send.";

// The built-in models, each unavailable and without a reason.
const std::vector<tarn_domain::api::StudioModel>& curated();
// The curated models, each unavailable for `reason`.
std::vector<tarn_domain::api::StudioModel> offline(std::string_view reason);
// The curated models as the live images and videos documents offer them.
std::vector<tarn_domain::api::StudioModel> merge_catalog(
    const std::vector<tarn_domain::api::StudioModel>& models, const nlohmann::json& images,
    const nlohmann::json& videos);

}  // namespace tarn_engine::studio::catalog

// The desktop engines a run may drive on the person's Mac: the fixed
// catalogue, where each engine's program is, the list "native.status"
// answers, the check of a run's selection and the "run_engine" tool the
// model is offered. Nothing is kept: each answer looks at the disk again.
#pragma once
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/native.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::native {

struct Engine {
  std::string_view id, name, description;
};
inline constexpr Engine CATALOGUE[] = {
    {"blender", "Blender", "3D scenes, materials, animation and assets"},
    {"unity", "Unity", "Game projects, C# tooling and builds"},
    {"unreal", "Unreal Engine", "Game projects and editor Python workflows"},
    {"xcode", "Xcode", "iOS projects, simulator builds and tests"},
};

// The absolute path of the engine's program; none when it is not installed
// or not in the catalogue.
std::optional<std::filesystem::path> executable(std::string_view id);

// The four engines in catalogue order, each with whether it is installed now.
std::vector<tarn_domain::api::NativeToolInfo> status();

// At most four identifiers, each installed (INVALID_REQUEST otherwise).
Result<void> validate(const std::vector<std::string>& selection);

// The "run_engine" function tool.
nlohmann::json definition();

}  // namespace tarn_engine::native

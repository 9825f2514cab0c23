// Package-registry access: whether a project's root manifests ask for
// packages, and the first-turn note that tells the agent how to set up a
// throw-away Python environment with the requirements the project declares.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/snapshots/file_tree.hpp"

namespace tarn_engine::agent::package_access {

// The root files looked at, in this order.
inline constexpr std::string_view MANIFESTS[] = {"package.json", "Cargo.toml", "pyproject.toml",
                                                 "requirements.txt", "setup.py"};

// Whether the manifest `name` with these bytes needs packages: a
// "package.json" with a non-empty dependency object, any other listed
// manifest at all.
bool manifest_needs_packages(std::string_view name, std::string_view bytes);

// The requirement names the tree's root Python files declare, first
// spelling kept, without markers, options or URLs.
std::vector<std::string> python_requirements(const snapshots::FileTree& tree);

// The note appended to a Python run's first-turn instructions (it starts
// with a line feed).
std::string python_setup_note(std::string_view image, const snapshots::FileTree& tree);

}  // namespace tarn_engine::agent::package_access

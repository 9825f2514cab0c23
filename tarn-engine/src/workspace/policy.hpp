// The file policy: which workspace files never leave the project folder. One
// pair of predicates for snapshots, the agent's file tree and context, the
// syntax index, task change capture and the cloud sandbox download, so a
// change here changes what all of them see. Pure; safe from any thread.
#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace tarn_engine::snapshots {

inline constexpr std::string_view EXCLUDED_DIRECTORY = "excluded directory";
inline constexpr std::string_view TEMPORARY_FILE = "temporary file";
inline constexpr std::string_view SECRET = "secret";

// Build, tool and dependency folders, compared byte for byte.
inline constexpr std::array<std::string_view, 28> EXCLUDED_DIRS = {
    ".git",
    "node_modules",
    "target",
    "dist",
    "build",
    "out",
    ".next",
    ".turbo",
    ".vite",
    ".venv",
    "venv",
    "__pycache__",
    ".eggs",
    ".cache",
    ".idea",
    ".gradle",
    ".tarn-attachments",
    "coverage",
    ".nyc_output",
    ".pytest_cache",
    ".mypy_cache",
    ".ruff_cache",
    ".parcel-cache",
    ".svelte-kit",
    ".npm-cache",
    ".npm",
    ".pnpm-store",
    ".yarn",
};

// ".git" in any ASCII case, as a file or a folder: on a case-insensitive
// volume (the desktop's default) ".GIT/hooks/pre-commit" is a hook git runs,
// and a ".git" file names the folder git takes as the repository.
bool is_git_name(std::string_view name);
// Whether a workspace-relative path is a git entry or lies in one: nothing
// the agent writes may land there.
bool in_git(std::string_view path);

bool is_excluded_dir(std::string_view name);
// Whether a folder on the workspace-relative file `path` is one that
// is_excluded_dir names: a walk that never enters those never meets the file.
bool in_excluded_dir(std::string_view path);

// Why a workspace-relative path is left out, or none. Folder rules (the table
// and the ".egg-info" suffix) come before the file-name rules; a ".git" file
// counts as the excluded folder it stands for.
std::optional<std::string_view> exclusion_reason(std::string_view path);

// "secret" when one file name (the last path component) looks like a credential:
// every name looks_secret_name marks, and beside those the ".env.*" variants
// and public SSH keys, so whatever git calls secret never reaches a sandbox,
// a snapshot or a capture either.
std::optional<std::string_view> secret_reason(std::string_view name);

// The narrower rule git's status and the patches shown to a model use: a
// template of an environment file (".env.sample") and a public key are not
// secrets there. ASCII case is ignored.
bool looks_secret_name(std::string_view name);

}  // namespace tarn_engine::snapshots

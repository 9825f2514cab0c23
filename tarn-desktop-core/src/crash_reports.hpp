// Crash reports: a plain-text report per panic (and per fatal signal) in the
// data directory's crash-reports folder, the newest 20 kept. The engine never
// reads them; people and the desktop application do.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "tarn-engine/src/runtime/panic.hpp"

namespace tarn_desktop_core::crash_reports {

inline constexpr std::size_t KEEP_REPORTS = 20;

// Installs the panic hook (keeping the previous handler, called after each
// report) and the fatal-signal handlers. Once per process; the folder need not
// exist yet.
void install_panic_hook(std::filesystem::path folder);

// "tarn-core {} panicked\nat_unix_ms: {}\nthread: {}\nlocation: {}\nmessage: {}\n\nbacktrace:\n{}\n"
std::string report_text(std::uint64_t at_unix_ms, const tarn_engine::PanicInfo& info);

// Writes "core-panic-<ms>-<pid>.txt" into the folder (created with parents),
// then prunes; returns the new file's path.
std::expected<std::filesystem::path, std::error_code> write_report(const std::filesystem::path& folder,
                                                                   const std::string& text);
// Leaves the 20 greatest report names ("core-panic-*.txt"); touches nothing else.
void prune(const std::filesystem::path& folder);

std::uint64_t now_unix_ms();

}  // namespace tarn_desktop_core::crash_reports

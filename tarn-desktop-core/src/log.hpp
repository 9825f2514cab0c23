// log: the one diagnostic line on standard error, "[tarn-core] <message>\n".
// Standard output carries frames only, so every diagnostic goes through here.
#pragma once
#include <string_view>

namespace tarn_desktop_core {

// Writes the whole line in one call under the process's standard-error lock,
// so lines from different threads never interleave. A failed write is ignored.
void log(std::string_view message);

}  // namespace tarn_desktop_core

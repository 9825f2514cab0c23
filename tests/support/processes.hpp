// The machine's processes as the tests look for them.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_test {

// Pids whose command line (arguments joined by NUL bytes) holds `needle`.
// A process that ends while it is read is simply not counted.
std::vector<int> pids_with(std::string_view needle);

// Whether process `pid` has ended (gone, or a zombie no one reaped yet)
// within `within`, looking every few milliseconds.
bool ends_within(int pid, std::chrono::milliseconds within);

// What `cmd` (run by /bin/sh) writes to its standard output; empty when it
// cannot be started.
std::string shell_output(const std::string& cmd);

}  // namespace tarn_test

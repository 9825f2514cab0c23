// The engine's lines as tarn-core writes them: each with the core's prefix,
// kept one line whatever control characters it holds, never cut; and as they
// are before the core takes them.
#include "tarn-desktop-core/src/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/runtime/log.hpp"

namespace log_test {
namespace {

std::string written(const std::vector<std::string_view>& lines) {
  testing::internal::CaptureStderr();
  if (lines.size() == 1)
    tarn_engine::util::log_line(lines[0]);
  else
    tarn_engine::util::log_lines(lines);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(EngineLines, TheCorePrefixesAndEscapesEachLine) {
  const std::string long_line(3000, 'x');
  struct Case {
    std::vector<std::string_view> lines;
    std::string out;
  };
  const Case cases[] = {
      {{"index update failed: disk full"}, "[tarn-core] index update failed: disk full\n"},
      {{"two\nlines\r\tand \x1b[31mred\x7f \xc2\x9b"},
       "[tarn-core] two\\nlines\\r\\tand \\u001b[31mred\\u007f \\u009b\n"},
      {{"thread 'w' panicked at a.cpp:1:2:", "first", "", "second"},
       "[tarn-core] thread 'w' panicked at a.cpp:1:2:\n[tarn-core] first\n[tarn-core] \n[tarn-core] "
       "second\n"},
      {{long_line}, "[tarn-core] " + long_line + "\n"},
  };
  tarn_desktop_core::take_engine_lines();
  for (const auto& c : cases) EXPECT_EQ(written(c.lines), c.out);
  tarn_engine::util::set_log_sink(nullptr);
  EXPECT_EQ(written({"as\nit is"}), "as\nit is\n");
  EXPECT_EQ(written({"a", "b"}), "a\nb\n");
}
}  // namespace log_test

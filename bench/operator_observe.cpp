// The operator's observe: TarnOperator observing the GTK fixture window on a
// private Xvfb (the whole process: the accessibility walks, the picture and
// its JPEG), beside what the same observation costs with the common tools:
// `import -window` for the picture plus a pyatspi walk of the controls.
// Reported: p50/p95 ms of each, the controls listed and the elements walked,
// and the ratio.
//
//   bench_operator_observe [ROUNDS] [MODE]   (default 20, "plain"; "many" for 320 buttons)
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/operator_desktop.hpp"

int main(int argc, char** argv) {
  using namespace tarn_bench;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string mode = argc > 2 ? argv[2] : "plain";
  tarn_test::OperatorDesktop desktop;
  desktop.start_fixture(mode, 1400, 1000);
  const std::string request = R"({"app":"tarn-fixture","action":"observe"})";

  std::vector<double> ours, theirs;
  size_t controls = 0, elements = 0, bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    tarn_test::Ran r = desktop.operate(request);
    ours.push_back(ms_since(t0));
    auto answer = nlohmann::json::parse(r.out);
    if (answer.contains("error")) fail("observe failed: " + r.out);
    controls = answer["controls"].size();
    elements = answer["elements"].size();
    bytes = r.out.size();
  }
  std::string id =
      std::to_string(nlohmann::json::parse(desktop.operate(request).out)["window_id"].get<uint32_t>());
  std::string pid = desktop.shell("xdotool search --classname tarn-fixture getwindowpid | head -1");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  const std::string oracle = (tarn_test::source_dir() / "tests/fixtures/operator/atspi_controls.py").string();
  std::string walked;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    desktop.shell("import -window " + id + " -resize '1200x>' -quality 65 jpeg:- | base64 -w0 > /dev/null");
    walked = desktop.shell("/usr/bin/python3 " + oracle + " " + pid + " --count");
    theirs.push_back(ms_since(t0));
  }
  auto [o50, o95] = p50_p95(ours);
  auto [t50, t95] = p50_p95(theirs);
  std::printf(
      "operator observe (%s): %.1f ms p50, %.1f ms p95; %zu controls, %zu text elements, %zu-byte answer\n",
      mode.c_str(), o50, o95, controls, elements, bytes);
  std::printf("import -window + pyatspi walk: %.1f ms p50, %.1f ms p95; walk %s", t50, t95, walked.c_str());
  std::printf("ratio (theirs / ours, p50): %.2f\n", t50 / o50);
  return 0;
}

// TarnOperator: one JSON request as the only argument, one JSON answer line
// on standard output, exit status 0 whatever the answer.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "operator/main/TarnOperator/platform/atspi.hpp"
#include "operator/main/TarnOperator/platform/x11.hpp"
#include "operator/main/TarnOperator/request.hpp"

int main(int argc, char** argv) {
  using namespace tarn_operator;
  std::vector<std::string> args(argv + 1, argv + argc);
  Json answer = answer_arguments(args, [](const Json& request) {
    auto ax = make_atspi_accessibility();
    auto desktop = make_x11_desktop();
    return run(request, *ax, *desktop, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  });
  std::string line = write_json(answer);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "tarn-desktop-core/src/build_info.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--build-info") {
    namespace bi = tarn_desktop_core::build_info;
    std::fputs(fmt::format("{{\"profile\":\"{}\",\"source_sha256\":\"{}\",\"target\":\"{}\",\"version\":\"{}\"}}\n",
                           bi::profile, bi::source_sha256, bi::target, bi::version)
                   .c_str(),
               stdout);
    return 0;
  }
  return 0;
}

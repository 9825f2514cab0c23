// The egress proxy program: Python 3 source run whole as `python -u -c` in the
// proxy container. It listens on 0.0.0.0:3128, prints "ready", and lets each
// request through only as far as its signed grant allows, printing
// "refused {command} {host}:{port}" for every target it refuses.
#pragma once
#include <string_view>

namespace tarn_engine::sandbox::egress {

extern const std::string_view PROXY_PROGRAM;

}  // namespace tarn_engine::sandbox::egress

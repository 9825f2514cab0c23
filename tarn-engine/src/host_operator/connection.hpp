// Whether the desktop application serves its operator endpoint to this
// engine: the two variables it sets when it starts the engine, read and
// checked anew on every call, never cached or stored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tarn_engine::host_operator {

struct Connection {
  std::string url;    // as the variable holds it, not normalised
  std::string token;  // 64 hexadecimal digits
  std::uint16_t port = 0;
};

// None unless the URL is plain http to 127.0.0.1 with a port of its own, no
// user, the path "/" and no query or fragment, and the token has the form.
std::optional<Connection> connection();

}  // namespace tarn_engine::host_operator

// The failure of one outbound HTTP exchange, as the client reports it.
#pragma once
#include <string>

namespace tarn_engine::http {

enum class ErrorKind {
  Timeout,    // the connection or the transfer ran over its time-out
  Connect,    // no connection: name resolution, refused, TLS handshake or certificate
  Refused,    // the client's own rules refused the URL (scheme, plain http to a non-loopback host)
  Deadline,   // the caller's wait limit passed
  Cancelled,  // the caller was cancelled while waiting
  Other,      // anything else: reset, protocol error, failed read
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

}  // namespace tarn_engine::http

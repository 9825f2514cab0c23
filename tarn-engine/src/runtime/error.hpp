// EngineError: the engine's one error value. It carries exactly what the client
// is told (code, message, retry advice, optional JSON details) and becomes an
// ErrorBody on the wire.
#pragma once
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "domain/protocol/codes.hpp"

namespace tarn_domain::protocol {
struct ErrorBody;
}

namespace tarn_engine::error {

using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

class EngineError {
 public:
  EngineError(ErrorCode code, RetryClass retry_class, std::string message);

  static EngineError invalid(std::string message);
  static EngineError not_found(std::string message);
  static EngineError path(std::string message);
  static EngineError storage(std::string message);
  static EngineError corruption(std::string message);
  static EngineError cancelled();

  // Replaces any details already present.
  EngineError with_details(nlohmann::json details) &&;
  tarn_domain::protocol::ErrorBody to_body() const;

  ErrorCode code;
  std::string message;
  RetryClass retry_class;
  // Absent unless a caller adds details. Shared and immutable, so copies stay cheap.
  std::shared_ptr<const nlohmann::json> details;
};

// SANDBOX_UNAVAILABLE: what the operation runs on (a sandbox, a language
// server, a process, a terminal) cannot serve it now.
EngineError unavailable(std::string message, RetryClass retry_class = RetryClass::USER_ACTION);
// INVALID_TRANSITION: the action does not fit the state it finds (no
// repository, a detached HEAD, a run that is not paused).
EngineError refused(std::string message, RetryClass retry_class = RetryClass::USER_ACTION);

// What kind of operating-system failure an io_error describes.
enum class IoKind { NotFound, PermissionDenied, StorageFull, Other };

// A failed file-system or process call, named by the step that failed
// ("writing blob"): not found, permission denied and disk full get fixed words,
// anything else carries the system's text and "(os error N)".
EngineError io_error(std::string_view operation, std::error_code err);
EngineError io_error(std::string_view operation, int errno_value);
EngineError io_error(std::string_view operation, IoKind kind, std::string_view text);

// The one conversion of a database failure. `reported_by_database` is false for
// failures of the access layer itself (pool time-out, closed pool, decoding, a
// missing row); only a database-reported message containing "locked" is BUSY.
EngineError database_error(bool reported_by_database, std::string_view description);

// "Input/output error (os error 5)"
std::string os_error_text(int errno_value);

}  // namespace tarn_engine::error

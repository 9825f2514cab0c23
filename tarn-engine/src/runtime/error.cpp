/*
 * Builds the engine's error values. The small factories each tie an error code to a message, and
 * most of them to fixed retry advice too. File-system failures narrow from an error_code to an
 * errno to an IoKind, and the IoKind overload alone picks the code, advice and wording. to_body
 * copies the finished error into its wire form.
 */
#include "tarn-engine/src/runtime/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "domain/protocol/envelope.hpp"

namespace tarn_engine::error {

EngineError::EngineError(ErrorCode c, RetryClass r, std::string m)
    : code(c), message(std::move(m)), retry_class(r) {}

EngineError EngineError::invalid(std::string m) {
  return {ErrorCode::InvalidRequest, RetryClass::NEVER, std::move(m)};
}
EngineError EngineError::not_found(std::string m) {
  return {ErrorCode::NotFound, RetryClass::NEVER, std::move(m)};
}
EngineError EngineError::path(std::string m) {
  return {ErrorCode::PathRejected, RetryClass::NEVER, std::move(m)};
}
EngineError EngineError::storage(std::string m) {
  return {ErrorCode::StorageUnavailable, RetryClass::USER_ACTION, std::move(m)};
}
EngineError EngineError::corruption(std::string m) {
  return {ErrorCode::Corruption, RetryClass::NEVER, std::move(m)};
}
EngineError EngineError::cancelled() {
  return {ErrorCode::Cancelled, RetryClass::NEVER, "request was cancelled"};
}

EngineError unavailable(std::string m, RetryClass retry_class) {
  return {ErrorCode::SandboxUnavailable, retry_class, std::move(m)};
}
EngineError refused(std::string m, RetryClass retry_class) {
  return {ErrorCode::InvalidTransition, retry_class, std::move(m)};
}

// Callable only on a temporary or a moved error, so it chains onto a factory call. It points
// details at a new object instead of editing the shared one, so copies made earlier keep what they
// had.
EngineError EngineError::with_details(nlohmann::json d) && {
  details = std::make_shared<const nlohmann::json>(std::move(d));
  return std::move(*this);
}

tarn_domain::protocol::ErrorBody EngineError::to_body() const {
  tarn_domain::protocol::ErrorBody body;
  body.code = code;
  body.message = message;
  body.retry_class = retry_class;
  if (details) body.details = *details;
  return body;
}

std::string os_error_text(int e) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(e, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, e);
}

EngineError io_error(std::string_view op, IoKind kind, std::string_view text) {
  switch (kind) {
    case IoKind::NotFound:
      return {ErrorCode::NotFound, RetryClass::NEVER, fmt::format("{}: not found", op)};
    case IoKind::PermissionDenied:
      return {ErrorCode::IoError, RetryClass::USER_ACTION, fmt::format("{}: permission denied", op)};
    case IoKind::StorageFull:
      return {ErrorCode::IoError, RetryClass::USER_ACTION, fmt::format("{}: disk is full", op)};
    case IoKind::Other:
      break;
  }
  return {ErrorCode::IoError, RetryClass::AFTER_BACKOFF, fmt::format("{}: {}", op, text)};
}

EngineError io_error(std::string_view op, int e) {
  // Classified by symbolic name: EDQUOT's number differs between platforms.
  IoKind kind = IoKind::Other;
  if (e == ENOENT)
    kind = IoKind::NotFound;
  else if (e == EPERM || e == EACCES)
    kind = IoKind::PermissionDenied;
  else if (e == ENOSPC || e == EDQUOT)
    kind = IoKind::StorageFull;
  // The system's text is built only for Other, since the fixed wordings ignore it. EIO while
  // "writing blob" gives "writing blob: Input/output error (os error 5)" with AFTER_BACKOFF;
  // ENOSPC gives "writing blob: disk is full" with USER_ACTION.
  return io_error(op, kind, kind == IoKind::Other ? os_error_text(e) : std::string());
}

EngineError io_error(std::string_view op, std::error_code err) {
  // Only values of these two categories are read as errno numbers. A 2 from some other category
  // need not mean ENOENT, so such errors stay Other and keep their own message.
  if (err.category() == std::generic_category() || err.category() == std::system_category())
    return io_error(op, err.value());
  return io_error(op, IoKind::Other, err.message());
}

EngineError database_error(bool reported_by_database, std::string_view description) {
  std::string message = fmt::format("database error: {}", description);
  // The match is case-sensitive. "database is locked" reported by the database becomes Busy, to be
  // retried after a backoff; the same words from the access layer become StorageUnavailable.
  if (reported_by_database && description.find("locked") != std::string_view::npos)
    return {ErrorCode::Busy, RetryClass::AFTER_BACKOFF, std::move(message)};
  return {ErrorCode::StorageUnavailable, RetryClass::USER_ACTION, std::move(message)};
}

}  // namespace tarn_engine::error

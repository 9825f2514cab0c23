// The wire error codes and retry classes of the stdio protocol, with their exact
// wire texts and the debug names used in a Control's debug text.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn_domain::protocol {

// Maps error codes and retry classes to their wire texts and back by position: an enumerator's
// value is the index of its text in the tables below. The wire_text and debug_name functions index
// a table with that value, while the two from_wire functions search the wire tables and cast the
// index they find back to the enum. A new error code therefore goes in at the same place in the
// enum and in both error tables, with their sizes raised together.
enum class ErrorCode : std::uint8_t {
  ProtocolVersionMismatch,
  ProtocolNotReady,
  FrameTooLarge,
  MalformedPayload,
  UnknownMethod,
  InvalidRequest,
  Cancelled,
  Backpressure,
  CommandConflict,
  VersionConflict,
  Unauthorized,
  CoreUnavailable,
  Timeout,
  StorageUnavailable,
  NotFound,
  PathRejected,
  RevisionConflict,
  DiskConflict,
  ApplyConflict,
  Busy,
  UnsupportedContent,
  LimitExceeded,
  SnapshotUnstable,
  Corruption,
  CredentialStoreUnavailable,
  CredentialStoreLocked,
  IoError,
  SandboxUnavailable,
  ObsoleteAttempt,
  InvalidTransition,
  ResourceLost,
  DeadlineExceeded,
  ModelUnavailable,
  ProviderFailed,
};

// Same order as ErrorCode: FrameTooLarge has the value 2 and its text stands at index 2. Two
// entries swapped here would still compile and put the wrong code on the wire.
inline constexpr std::array<std::string_view, 34> error_code_wire_texts = {
    "PROTOCOL_VERSION_MISMATCH",
    "PROTOCOL_NOT_READY",
    "FRAME_TOO_LARGE",
    "MALFORMED_PAYLOAD",
    "UNKNOWN_METHOD",
    "INVALID_REQUEST",
    "CANCELLED",
    "BACKPRESSURE",
    "COMMAND_CONFLICT",
    "VERSION_CONFLICT",
    "UNAUTHORIZED",
    "CORE_UNAVAILABLE",
    "TIMEOUT",
    "STORAGE_UNAVAILABLE",
    "NOT_FOUND",
    "PATH_REJECTED",
    "REVISION_CONFLICT",
    "DISK_CONFLICT",
    "APPLY_CONFLICT",
    "BUSY",
    "UNSUPPORTED_CONTENT",
    "LIMIT_EXCEEDED",
    "SNAPSHOT_UNSTABLE",
    "CORRUPTION",
    "CREDENTIAL_STORE_UNAVAILABLE",
    "CREDENTIAL_STORE_LOCKED",
    "IO_ERROR",
    "SANDBOX_UNAVAILABLE",
    "OBSOLETE_ATTEMPT",
    "INVALID_TRANSITION",
    "RESOURCE_LOST",
    "DEADLINE_EXCEEDED",
    "MODEL_UNAVAILABLE",
    "PROVIDER_FAILED",
};

inline constexpr std::array<std::string_view, 34> error_code_debug_names = {
    "ProtocolVersionMismatch",
    "ProtocolNotReady",
    "FrameTooLarge",
    "MalformedPayload",
    "UnknownMethod",
    "InvalidRequest",
    "Cancelled",
    "Backpressure",
    "CommandConflict",
    "VersionConflict",
    "Unauthorized",
    "CoreUnavailable",
    "Timeout",
    "StorageUnavailable",
    "NotFound",
    "PathRejected",
    "RevisionConflict",
    "DiskConflict",
    "ApplyConflict",
    "Busy",
    "UnsupportedContent",
    "LimitExceeded",
    "SnapshotUnstable",
    "Corruption",
    "CredentialStoreUnavailable",
    "CredentialStoreLocked",
    "IoError",
    "SandboxUnavailable",
    "ObsoleteAttempt",
    "InvalidTransition",
    "ResourceLost",
    "DeadlineExceeded",
    "ModelUnavailable",
    "ProviderFailed",
};

// NEVER has the value 0, so a value-initialized RetryClass, as in a fresh ErrorBody, means no
// retry.
enum class RetryClass : std::uint8_t { NEVER, SAFE_RETRY, AFTER_BACKOFF, USER_ACTION };

inline constexpr std::array<std::string_view, 4> retry_class_wire_texts = {"NEVER", "SAFE_RETRY",
                                                                           "AFTER_BACKOFF", "USER_ACTION"};

// The index is not range checked, so c must be a declared enumerator; a number of 34 or more cast
// to ErrorCode would read past the table.
constexpr std::string_view wire_text(ErrorCode c) {
  return error_code_wire_texts[static_cast<std::size_t>(c)];
}
constexpr std::string_view debug_name(ErrorCode c) {
  return error_code_debug_names[static_cast<std::size_t>(c)];
}
constexpr std::string_view wire_text(RetryClass r) {
  return retry_class_wire_texts[static_cast<std::size_t>(r)];
}

// A linear search for an exact, case-sensitive match: "BUSY" is found at index 19 and comes back
// as ErrorCode::Busy, while "busy" gives nullopt.
constexpr std::optional<ErrorCode> error_code_from_wire(std::string_view s) {
  for (std::size_t i = 0; i < error_code_wire_texts.size(); ++i)
    if (error_code_wire_texts[i] == s) return static_cast<ErrorCode>(i);
  return std::nullopt;
}
constexpr std::optional<RetryClass> retry_class_from_wire(std::string_view s) {
  for (std::size_t i = 0; i < retry_class_wire_texts.size(); ++i)
    if (retry_class_wire_texts[i] == s) return static_cast<RetryClass>(i);
  return std::nullopt;
}

}  // namespace tarn_domain::protocol

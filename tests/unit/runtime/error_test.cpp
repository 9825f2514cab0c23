/*
 * Checks that each way of making an engine error sets the right code, retry class and message.
 * Some helpers have a fixed code, while io_error and database_error work it out from an error
 * number or from the database's text. Details are chained onto an error and come out again in its
 * protocol body. The tests share no state, so their order does not matter.
 */
#include "tarn-engine/src/runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "domain/protocol/envelope.hpp"

using namespace tarn_engine::error;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// Of these constructors only storage asks for user action; the rest are never to be retried.
// cancelled takes no text and brings its own message, checked after the loop.
TEST(EngineError, NamedConstructorsCarryTheirCodeAndRetryClass) {
  struct Case {
    EngineError e;
    ErrorCode code;
    RetryClass retry;
  };
  Case cases[] = {
      {EngineError::invalid("x"), ErrorCode::InvalidRequest, RetryClass::NEVER},
      {EngineError::not_found("x"), ErrorCode::NotFound, RetryClass::NEVER},
      {EngineError::path("x"), ErrorCode::PathRejected, RetryClass::NEVER},
      {EngineError::storage("x"), ErrorCode::StorageUnavailable, RetryClass::USER_ACTION},
      {EngineError::corruption("x"), ErrorCode::Corruption, RetryClass::NEVER},
      {EngineError::cancelled(), ErrorCode::Cancelled, RetryClass::NEVER},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.code, c.code) << c.e.message;
    EXPECT_EQ(c.e.retry_class, c.retry) << c.e.message;
  }
  EXPECT_EQ(EngineError::cancelled().message, "request was cancelled");
}

// The optional second argument replaces only the retry class: unavailable stays SandboxUnavailable
// when told to retry after a backoff.
TEST(EngineError, SharedRefusalsTakeTheirRetryClassOrUserAction) {
  struct Case {
    EngineError e;
    ErrorCode code;
    RetryClass retry;
  };
  Case cases[] = {
      {unavailable("x"), ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION},
      {unavailable("x", RetryClass::AFTER_BACKOFF), ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF},
      {refused("x"), ErrorCode::InvalidTransition, RetryClass::USER_ACTION},
      {refused("x", RetryClass::NEVER), ErrorCode::InvalidTransition, RetryClass::NEVER},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.code, c.code);
    EXPECT_EQ(c.e.retry_class, c.retry);
    EXPECT_EQ(c.e.message, "x");
    EXPECT_FALSE(c.e.details);
  }
}

// A second call replaces the details instead of merging them, so the 1 is gone and only the object
// remains.
TEST(EngineError, WithDetailsKeepsTheLastAndToBodyCopies) {
  auto e = EngineError::invalid("bad").with_details(1).with_details(nlohmann::json{{"a", 2}});
  auto body = e.to_body();
  ASSERT_TRUE(body.details.has_value());
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(*body.details, (nlohmann::json{{"a", 2}}));
  // An error without details leaves the field out of the body altogether, not set to a JSON null.
  EXPECT_FALSE(EngineError::invalid("bad").to_body().details.has_value());
}

// The caller's context always leads the message. Known numbers get a fixed phrase, shared by
// EACCES and EPERM and by ENOSPC and EDQUOT. EIO has none, so it falls back to the system's text
// with the number and may be retried after a backoff.
TEST(EngineError, IoErrorClassifiesByErrno) {
  struct Case {
    int err;
    ErrorCode code;
    RetryClass retry;
    std::string message;
  };
  Case cases[] = {
      {ENOENT, ErrorCode::NotFound, RetryClass::NEVER, "writing blob: not found"},
      {EACCES, ErrorCode::IoError, RetryClass::USER_ACTION, "writing blob: permission denied"},
      {EPERM, ErrorCode::IoError, RetryClass::USER_ACTION, "writing blob: permission denied"},
      {ENOSPC, ErrorCode::IoError, RetryClass::USER_ACTION, "writing blob: disk is full"},
      {EDQUOT, ErrorCode::IoError, RetryClass::USER_ACTION, "writing blob: disk is full"},
      {EIO, ErrorCode::IoError, RetryClass::AFTER_BACKOFF, "writing blob: Input/output error (os error 5)"},
  };
  for (auto& c : cases) {
    auto e = io_error("writing blob", c.err);
    EXPECT_EQ(e.code, c.code) << c.err;
    EXPECT_EQ(e.retry_class, c.retry) << c.err;
    EXPECT_EQ(e.message, c.message);
  }
}

// The flag says whether the database itself reported the failure. Busy needs both that flag and
// the lower-case wording: "database is Locked" fails on case, and the pool timeout fails on the
// flag although it contains "locked".
TEST(EngineError, DatabaseFailuresMapLockedToBusyOnly) {
  auto locked = database_error(true, "database is locked");
  EXPECT_EQ(locked.code, ErrorCode::Busy);
  EXPECT_EQ(locked.retry_class, RetryClass::AFTER_BACKOFF);
  EXPECT_EQ(locked.message, "database error: database is locked");
  EXPECT_EQ(database_error(true, "database table is locked").code, ErrorCode::Busy);
  for (auto [db, text] :
       {std::pair{true, "UNIQUE constraint failed: meta.key"}, std::pair{true, "database is Locked"},
        std::pair{false, "pool timed out while waiting for an open connection (locked)"},
        std::pair{true, "unable to open database file"}}) {
    auto e = database_error(db, text);
    EXPECT_EQ(e.code, ErrorCode::StorageUnavailable) << text;
    EXPECT_EQ(e.retry_class, RetryClass::USER_ACTION) << text;
  }
}

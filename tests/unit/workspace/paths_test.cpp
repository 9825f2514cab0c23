// Which workspace-relative paths pass the gate, and the message of each refusal.
#include "tarn-engine/src/util/paths.hpp"

#include <gtest/gtest.h>

namespace paths_test {
namespace {

using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::paths::join;
using tarn_engine::paths::split;
using tarn_engine::paths::validate;

// Folds both outcomes into one string so a table can compare them. The "ok:" prefix keeps an
// accepted path from passing for a message, and each refusal is also checked for its code and for
// being final.
std::string verdict(std::string_view path, bool allow_empty = false) {
  auto r = validate(path, allow_empty);
  if (r) return "ok:" + *r;
  EXPECT_EQ(r.error().code, ErrorCode::PathRejected);
  EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
  return r.error().message;
}

TEST(Paths, RefusalsAndTheFirstBadPieceDecides) {
  // Segments are judged from left to right: "a//." fails on the empty segment before its dot is
  // reached, while "a/../b//" fails on the dots first. Strings holding a NUL are built with an
  // explicit length, as a plain literal would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "path is empty"},
      {std::string("a\0b", 3), "path contains NUL"},
      {"a\\b", "use '/' as the path separator"},
      {"/etc/hosts", "path must be relative to the workspace"},
      {"a/./b", "path may not contain '.' or '..'"},
      {"../x", "path may not contain '.' or '..'"},
      {"x/..", "path may not contain '.' or '..'"},
      {".", "path may not contain '.' or '..'"},
      {"a//b", "path has an empty segment"},
      {"a/", "path has an empty segment"},
      {"a//.", "path has an empty segment"},
      {"a/../b//", "path may not contain '.' or '..'"},
      // NUL is checked before the separator and the leading slash.
      {std::string("/a\\\0", 4), "path contains NUL"},
  };
  for (const auto& [path, message] : cases) EXPECT_EQ(verdict(path), message) << path;
}

// Dots are refused only when they are the whole segment, so "..x" and "..." pass. "C:x" is an
// ordinary name here.
TEST(Paths, AcceptedShapes) {
  for (std::string_view p : {".env", "..x", "x..y", "C:x", "dir/.hidden", "a b/ü.txt", "...", "a/b/c"})
    EXPECT_EQ(verdict(p), "ok:" + std::string(p));
  // Only the caller's flag lets the empty path through.
  EXPECT_EQ(verdict("", true), "ok:");
}

TEST(Paths, LengthCountsBytes) {
  // 4096 bytes is the longest path accepted; one more is refused.
  EXPECT_EQ(verdict(std::string(4096, 'a')), "ok:" + std::string(4096, 'a'));
  EXPECT_EQ(verdict(std::string(4097, 'a')), "path is too long");
  // 1366 three-byte characters: 4098 bytes, 1366 characters.
  std::string wide;
  for (int i = 0; i < 1366; ++i) wide += "€";
  EXPECT_EQ(verdict(wide), "path is too long");
}

TEST(Paths, SplitAndJoin) {
  // The last slash divides folder from name. Without one the folder is empty, and join adds no
  // slash to an empty folder, so the two undo each other.
  EXPECT_EQ(split("a/b/c.txt"), (std::pair<std::string, std::string>{"a/b", "c.txt"}));
  EXPECT_EQ(split("c.txt"), (std::pair<std::string, std::string>{"", "c.txt"}));
  EXPECT_EQ(join("", "x"), "x");
  EXPECT_EQ(join("src", "main.rs"), "src/main.rs");
}

}  // namespace
}  // namespace paths_test

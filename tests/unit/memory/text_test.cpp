// The memory text functions, case by case: white space of every kind,
// case mappings that change a text's length, the 80 % line of `same`, the
// secret prefixes at the 15/16-byte line, tokens glued to other characters.
#include "tarn-engine/src/memory/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace text_test {
namespace {

using namespace tarn_engine::memory;

TEST(MemoryText, TidyAndClip) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"  Uses\tVim \n daily ", "Uses Vim daily"},
           {"   ", ""},
           {"", ""},
           {"a\u00a0b\u3000c\u2028d", "a b c d"},  // no-break, ideographic and line-separator spaces
           {"\u00a0lead", "lead"},
       })
    EXPECT_EQ(tidy(c.in), c.out) << c.in;
  EXPECT_EQ(clip_chars("héllo", 2), "hé");
  EXPECT_EQ(clip_chars("héllo", 10), "héllo");
  EXPECT_EQ(clip_chars("héllo", 0), "");
  EXPECT_EQ(clip_chars("日本語", 2), "日本");
}

TEST(MemoryText, Words) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  for (const Case& c : std::vector<Case>{
           {"I use pnpm and Vim, pnpm!", {"pnpm", "vim"}},
           {"ab cd", {}},
           {"snake_case kebab-case", {"snake", "case", "kebab"}},
           {"Çok GÜZEL için", {"güzel"}},               // "çok" and "için" are stop words once lower-cased
           {"İzmir", {"i\u0307zmir"}},                  // the dotted capital lower-cases to two characters
           {"v2 abc123 ３４５", {"abc123", "３４５"}},  // digits of any script stay in words
       })
    EXPECT_EQ(words(c.in), c.out) << c.in;
  // Counted after lower-casing: "İİ" is 2 characters but 4 once lower-cased.
  EXPECT_EQ(words("İİ"), std::vector<std::string>{"i\u0307i\u0307"});
  EXPECT_EQ(words("Iİ"), std::vector<std::string>{"ii\u0307"});
}

// Every ASCII character splits words and collapses as white space exactly
// where ICU's properties say it does.
TEST(MemoryText, AsciiAgreesWithIcu) {
  for (int c = 1; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    const bool word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
    const std::string joined = std::string("abc") + static_cast<char>(c) + "def";
    EXPECT_EQ(words(joined).size(), word ? 1u : 2u);
    const bool space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    EXPECT_EQ(tidy(joined), space ? "abc def" : joined);
  }
}

TEST(MemoryText, Same) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"Prefers pnpm over npm.", "prefers pnpm over npm!!", true},
           {"Uses Vim.", "Uses Emacs.", false},
           {"Uses Vim。", "uses   vim", true},
           // 5 words each, 4 shared: 40 < 48.
           {"alpha bravo charlie delta echo", "alpha bravo charlie delta foxtrot", false},
           // 10 words each, 9 shared: 90 >= 88.
           {"w01 w02 w03 w04 w05 w06 w07 w08 w09 w10", "w01 w02 w03 w04 w05 w06 w07 w08 w09 w11", true},
           // 4 and 4 words with 4 shared... 40 >= 32; exactly 80 %: 4 shared of 5 distinct.
           {"alpha bravo charlie delta", "alpha bravo charlie delta echo", true},
           // Fewer than 3 significant words on one side.
           {"alpha bravo", "alpha bravo charlie", false},
       })
    EXPECT_EQ(same(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(MemoryText, LooksSecret) {
  struct Case {
    std::string text;
    bool secret;
  };
  const std::string mixed40 = "a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6a7b8c9d0";
  std::vector<Case> cases = {
      {"my PASSWORD is in the vault", true},
      {"Parola: x", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"the api key lives in env", true},
      {"deadbeefdeadbeefdeadbeefdeadbeef0123456789", true},  // 42 hex characters with letters
      {std::string(32, 'a'), false},                         // letters only
      {"abcdefghij0123456789abcdefghij0", false},            // 31 mixed characters
      {"abcdefghij0123456789abcdefghij0.", false},           // 32, but "." is outside the alphabet
      {"key:" + mixed40, true},                              // glued to its name, it is checked on its own
      {"https://ci.example.com:8443/" + mixed40, true},      // a path's part on its own
      {"(" + mixed40 + ")", true},
      {"\"" + mixed40 + "\"", true},
      {"token;" + mixed40, true},
      {"Prefers pnpm over npm.", false},
      {"sk-", false},
      {"skim the docs", false},
      // A password's short name with a value, as a whole word.
      {"Router PWD = hunter2", true},
      {"bypass: the cache", false},
      {"pass:", false},
      {"Checks pwd before deleting files", false},
      // Or stated with "is", when the value is shaped like a password.
      {"the root \u0440wd is Tr0ub4dor&3", true},                  // a Cyrillic er
      {"pw is \uff48\uff55\uff4e\uff54\uff45\uff52\uff12", true},  // fullwidth "hunter2"
      {"the pass is", false},
      {"the pass is correct horse", false},
      {"Pass is 12345", false},  // too short to be one
      // Addresses.
      {"https://:tok3n@host/x", true},
      {"https://user:@host/x", false},  // no password
      {"mailto:dana@example.com", false},
      {"https://discord.com/api/v10/webhooks/1234/abcd", true},
      {"https://hooks.slack.com/services/", false},  // the bare prefix names no hook
      {"https://discord.com/api/users/@me", false},
      // A web token, unsigned or ending a sentence.
      {"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", true},
      {"see eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.sig-x_1.", true},
      {"eyJhbGciOiJub25lIn0.txt", false},
      // Look-alike letters and invisible characters do not hide a word.
      {"\u0440\u0430ssword", true},    // Cyrillic er and a
      {"pass\u2060wo\u00adrd", true},  // word joiner, soft hyphen
      {"\U0001d429\U0001d41a\U0001d42c\U0001d42c\U0001d430\U0001d428\U0001d42b\U0001d41d",
       true},                    // bold letters
      {"\u03c0assword", false},  // pi is no look-alike of p
  };
  // Each prefix followed by filler to 16 bytes passes; at 15 it does not.
  for (std::string prefix : {"sk-", "sk_", "xox", "ghp_", "gho_", "github_pat_", "AKIA", "AIza"}) {
    cases.push_back({prefix + std::string(16 - prefix.size(), 'x'), true});
    cases.push_back({prefix + std::string(15 - prefix.size(), 'x'), false});
    cases.push_back({"use " + prefix + std::string(16 - prefix.size(), 'x') + " here", true});
  }
  // The prefixes are case-sensitive: the other case falls to the long-token test alone.
  cases.push_back({"GHP_" + std::string(12, 'x'), false});
  cases.push_back({"akia" + std::string(12, 'x'), false});
  for (const Case& c : cases) EXPECT_EQ(looks_secret(c.text), c.secret) << c.text;
}

TEST(MemoryText, OwnWordsAndWorthLearning) {
  EXPECT_EQ(own_words("Continue toward the goal. Next step"), std::nullopt);
  EXPECT_EQ(own_words("Fix the crash\n\n---\nApp note: x"), "Fix the crash");
  EXPECT_EQ(own_words("\n\n---\nonly a block"), std::nullopt);
  EXPECT_EQ(own_words("  \u00a0hi there\t"), "hi there");
  EXPECT_EQ(own_words(" \n "), std::nullopt);
  EXPECT_EQ(own_words("Continue toward the goal.Next"), "Continue toward the goal.Next");

  struct Case {
    std::string text;
    bool worth;
  };
  for (const Case& c : std::vector<Case>{
           {"I\u2019m using zsh", true},
           {"Always run tests", true},
           {"Fix the login page", false},
           {"alwaysOn flag", false},
           {"tests never\tflake", true},
           {"Benim adım Deniz", true},
           {"BUNDAN SONRA türkçe yaz", true},
           {"I liked it", false},  // "i like " is a whole word
           {"i like tea", true},
       })
    EXPECT_EQ(worth_learning(c.text), c.worth) << c.text;
}

}  // namespace
}  // namespace text_test

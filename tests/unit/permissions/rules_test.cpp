// The rule stores behind the approval gate on a real engine: adding rules
// (repeats, the 200 limit, racing additions), what applies to a thread, the
// hosts it may reach, and host-name normalisation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/permissions/permissions.hpp"
#include "tests/support/engine_fixture.hpp"

namespace rules_test {
namespace {

namespace asio = boost::asio;
using tarn_domain::api::PermissionRuleKind;
using tarn_engine::permissions::normal_host;
using Words = std::vector<std::string>;

class PermissionRules : public tarn_test::EngineTest {
 protected:
  tarn_engine::permissions::Permissions& permissions() { return engine_->permissions(); }
  // A thread of std::nullopt makes a standing rule, which applies to every thread; a thread id
  // makes a rule for that thread alone. A failed ASSERT_TRUE leaves only this helper, and the test
  // that called it goes on.
  void add(std::optional<std::string> thread, PermissionRuleKind kind, Words words) {
    auto added = run(permissions().add_rule(std::move(thread), kind, std::move(words)));
    ASSERT_TRUE(added) << added.error().message;
  }
  std::vector<Words> rules_of(const std::string& thread, PermissionRuleKind kind) {
    return run(permissions().rules_of(thread, kind)).value();
  }
};

TEST_F(PermissionRules, RepeatsAreKeptOnceAndLongerPrefixesAreRulesOfTheirOwn) {
  add("t1", PermissionRuleKind::command, {"npm", "test"});
  // The row as stored, with the rule's id and time in it. It must be the same text after the
  // repeat, so a repeat may not renew either.
  const std::string first = text("SELECT value FROM meta WHERE key = 'permissions.thread.v1:t1'");
  add("t1", PermissionRuleKind::command, {"npm", "test"});
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'permissions.thread.v1:t1'"), first);
  add("t1", PermissionRuleKind::command, {"npm", "test", "--ci"});
  add("t1", PermissionRuleKind::host, {"npm"});  // same words, other kind
  add(std::nullopt, PermissionRuleKind::command, {"make"});
  add(std::nullopt, PermissionRuleKind::host, {"example.com"});

  // Standing rules come first, then the thread's own in the order they were added: make was added
  // after npm test and is still listed before it.
  EXPECT_EQ(rules_of("t1", PermissionRuleKind::command),
            (std::vector<Words>{{"make"}, {"npm", "test"}, {"npm", "test", "--ci"}}));
  EXPECT_EQ(rules_of("t1", PermissionRuleKind::host), (std::vector<Words>{{"example.com"}, {"npm"}}));
  EXPECT_EQ(rules_of("other", PermissionRuleKind::command), (std::vector<Words>{{"make"}}));

  // The thread's own state leaves out the standing rules: two command rules and one host rule make
  // three.
  auto state = run(permissions().thread_state("t1")).value();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->rules.size(), 3u);
  const auto& rule = state->rules[0];
  EXPECT_TRUE(rule.rule_id.starts_with("rule_")) << rule.rule_id;
  EXPECT_EQ(rule.rule_id.size(), 5u + 16u);
  EXPECT_FALSE(rule.created_at_unix_ms.empty());
  // An empty string would pass this search too, so the check for empty before it is needed.
  EXPECT_EQ(rule.created_at_unix_ms.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(first.find(R"("created_at_unix_ms":")"), std::string::npos) << first;
}

TEST_F(PermissionRules, AFullListDropsItsOldestRule) {
  // w0 to w200 is one rule more than the 200 kept, so w0 goes and w1 becomes the first.
  for (int i = 0; i < 201; ++i) add(std::nullopt, PermissionRuleKind::command, {"w" + std::to_string(i)});
  const auto rules = run(permissions().always_rules()).value();
  ASSERT_EQ(rules.size(), 200u);
  EXPECT_EQ(rules.front().pattern, Words{"w1"});
  EXPECT_EQ(rules.back().pattern, Words{"w200"});
}

// The gate adds a rule after each answer: a hundred answers at once must
// leave a hundred rules, as must a hundred removals racing additions.
TEST_F(PermissionRules, RacingAdditionsLoseNoRule) {
  // Counted by the completion handlers, which hold it by reference, so the test has to wait for
  // all 200 before it returns.
  int done = 0;
  for (int i = 0; i < 100; ++i) {
    asio::co_spawn(io_, permissions().add_rule("t1", PermissionRuleKind::command, {"w" + std::to_string(i)}),
                   [&](std::exception_ptr, tarn_engine::Result<void> r) {
                     EXPECT_TRUE(r);
                     ++done;
                   });
    // Changes the same thread's state as the add_rule beside it. If one change wrote back a state
    // read before the other's was stored, a rule or the all_edits flag would be missing at the
    // end.
    asio::co_spawn(io_, permissions().allow_all_edits("t1"),
                   [&](std::exception_ptr, tarn_engine::Result<void> r) {
                     EXPECT_TRUE(r);
                     ++done;
                   });
  }
  auto wait = [](asio::io_context& io, int& done) -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    while (done < 200) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  run(wait(io_, done));
  auto state = run(permissions().thread_state("t1")).value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->rules.size(), 100u);
  EXPECT_TRUE(state->all_edits);
}

TEST_F(PermissionRules, AllowedHostsMergeTheStandingAndTheThreadsRules) {
  add(std::nullopt, PermissionRuleKind::host, {"pypi.org"});
  add(std::nullopt, PermissionRuleKind::host, {"b.example"});
  add("t1", PermissionRuleKind::host, {"a.example"});
  add("t1", PermissionRuleKind::host, {"pypi.org"});
  // A host rule with no words is accepted and adds no host; the command rule after it adds none
  // either.
  add("t1", PermissionRuleKind::host, {});
  add("t1", PermissionRuleKind::command, {"c.example"});
  // Sorted by name across both sources, with pypi.org listed once though both hold it.
  EXPECT_EQ(run(permissions().allowed_hosts("t1")).value(), (Words{"a.example", "b.example", "pypi.org"}));
  EXPECT_EQ(run(permissions().allowed_hosts("t2")).value(), (Words{"b.example", "pypi.org"}));
}

// Spaces around the name and dots at its end go before the length is judged: 253 letters and a dot
// are 254 bytes and still pass. A hyphen may end the name but not start it. The literal with \xBC
// is split because the c that follows is a hex digit and would be read as part of the escape.
TEST(NormalHost, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
  } cases[] = {
      {"  Example.COM.. ", "example.com"},
      {"registry.npmjs.org", "registry.npmjs.org"},
      {"a-", "a-"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"-a", std::nullopt},
      {"example.com:443", std::nullopt},
      {"[::1]", std::nullopt},
      {"user@example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"my_host", std::nullopt},
      {"a b", std::nullopt},
      {"b\xC3\xBC"
       "cher.example",
       std::nullopt},
      {std::string(253, 'a'), std::string(253, 'a')},
      {std::string(254, 'a'), std::nullopt},
      {std::string(253, 'a') + ".", std::string(253, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_host(c.text), c.host) << c.text;
}

// Every chat's row is locked while it changes; the locks go with the change.
TEST_F(PermissionRules, RowLocksAreNotKeptOnceTheirChangeIsDone) {
  for (int i = 0; i < 50; ++i) add("t" + std::to_string(i), PermissionRuleKind::command, {"make"});
  // The fifty additions went to fifty different threads, so a lock kept for each would show up as
  // 50 here.
  EXPECT_EQ(permissions().row_locks(), 0u);
}

}  // namespace
}  // namespace rules_test

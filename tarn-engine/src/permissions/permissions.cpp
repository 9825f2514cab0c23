
/*
 * Reads and changes the stored permission rows and answers the settings requests built on them.
 * Reads go through one JSON helper that turns a missing or unreadable row into "none", which the
 * callers replace with defaults. Changes to a thread or to the standing rules are small functions
 * handed to change_thread or change_rules, which run them between the read and the write under the
 * row's lock. The configuration row follows the same pattern inline. The settings requests finish
 * by reading everything back, so their answer shows what is stored.
 */
#include "tarn-engine/src/permissions/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::permissions {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::PermissionRule;
using tarn_domain::api::PermissionRuleKind;
using tarn_domain::api::PermissionsConfig;
using tarn_domain::api::PermissionsConfigureRequest;
using tarn_domain::api::PermissionsState;
using tarn_domain::api::RunPermissions;
using tarn_domain::api::SandboxLevel;
using tarn_domain::api::ThreadPermissions;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using Rules = std::vector<PermissionRule>;

namespace {

// A stored value that does not read counts as missing, without a word.
template <class T>
asio::awaitable<Result<std::optional<T>>> meta_json(const storage::Storage& storage, std::string key) {
  // A failing storage read is passed on as an error. Only an absent or unreadable value becomes
  // none, so callers do not take a broken storage for default permissions.
  auto text_r = co_await storage.meta(std::move(key));
  auto text = CO_TRY(std::move(text_r));
  if (!text) co_return std::optional<T>();
  auto read = tarn_domain::json::from_text<T>(*text);
  if (!read) co_return std::optional<T>();
  co_return std::optional<T>(std::move(*read));
}

template <class T>
Result<std::string> compact(const T& value) {
  // The serializer reports failure by throwing. It is turned into a Result here so that no
  // exception leaves through the coroutines that write rows.
  try {
    return tarn_domain::json::to_text(value);
  } catch (const std::exception&) {
    return std::unexpected(
        EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER, "permissions do not serialize"));
  }
}

EngineError full_access_hidden() { return EngineError::invalid("turn on Full access in Settings first"); }

}  // namespace

std::string thread_key(std::string_view thread_id) {
  return fmt::format("permissions.thread.v1:{}", thread_id);
}

// The sandbox level wins over the network flag at both ends: read_only with network = true is
// stored as false. Any other level keeps the flag as given.
RunPermissions normalized(RunPermissions p) {
  if (p.sandbox == SandboxLevel::read_only) p.network = false;
  if (p.sandbox == SandboxLevel::full_access) p.network = true;
  return p;
}

// " Example.COM. " becomes "example.com". Hosts compare equal as plain strings only after this
// step.
std::optional<std::string> normal_host(std::string_view text) {
  std::string host(provider::text::trim(text));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // Checked after trimming, so text made of dots alone is refused as empty, and trailing dots do
  // not count towards the 253 bytes.
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (char& c : host) {
    c = util::ascii_lower(c);
    // Only ASCII letters, digits, '-' and '.' pass, which refuses ports ("a.io:443"), paths,
    // wildcards and names not in ASCII form.
    const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!fits) return std::nullopt;
  }
  // Trailing dots are already gone, so what remains to refuse is a bad first character or an empty
  // label, as in "a..b".
  if (host.front() == '-' || host.front() == '.' || host.find("..") != std::string::npos) return std::nullopt;
  return host;
}

Permissions::Permissions(Engine& engine) : engine_(engine), pending_(std::make_unique<PendingList>()) {}
// Defined here and not in the header, where PendingList is only declared: unique_ptr needs the
// full type to delete it.
Permissions::~Permissions() = default;

// The row stays locked for as long as the caller keeps the returned guard, so it must be held in a
// named local until the write is done.
asio::awaitable<util::KeyedMutex::Guard> Permissions::lock_row(const std::string& key) {
  co_return co_await locks_.lock(key);
}

asio::awaitable<Result<PermissionsState>> Permissions::permissions_get(std::optional<std::string> thread_id) {
  PermissionsState out;
  auto config_r = co_await permissions_config();
  out.config = CO_TRY(std::move(config_r));
  auto rules_r = co_await always_rules();
  out.rules = CO_TRY(std::move(rules_r));
  // With a thread id the answer has a thread part even if nothing is stored for it, filled with
  // defaults. Without one that part stays unset.
  if (thread_id) {
    auto state_r = co_await thread_state(*thread_id);
    ThreadState state = CO_TRY(std::move(state_r)).value_or(ThreadState{});
    out.thread = ThreadPermissions{.thread_id = std::move(*thread_id),
                                   .permissions = std::move(state.permissions),
                                   .rules = std::move(state.rules),
                                   .all_edits = state.all_edits};
  }
  co_return out;
}

asio::awaitable<Result<PermissionsState>> Permissions::permissions_configure(
    PermissionsConfigureRequest request) {
  {
    const std::string key(CONFIG_KEY);
    // The guard lives in this inner block, so the lock is released before the state is read back
    // below.
    auto guard = co_await lock_row(key);
    auto config_r = co_await permissions_config();
    PermissionsConfig config = CO_TRY(std::move(config_r));
    // Fields absent from the request keep their stored value.
    if (request.approval_policy) config.approval_policy = *request.approval_policy;
    if (request.sandbox) config.sandbox = *request.sandbox;
    if (request.network) config.network = *request.network;
    // Handled before new_chat, so one request can turn full access on and choose it for new chats.
    // The reverse, hiding it while asking for it, is refused below with nothing written.
    if (request.full_access_visible) {
      config.full_access_visible = *request.full_access_visible;
      // Hiding full access also clears a stored new-chat default that uses it, or new chats would
      // still start with a level that is hidden.
      if (!config.full_access_visible && config.new_chat &&
          config.new_chat->sandbox == SandboxLevel::full_access)
        config.new_chat.reset();
    }
    if (request.new_chat) {
      if (request.new_chat->sandbox == SandboxLevel::full_access && !config.full_access_visible)
        co_return std::unexpected(full_access_hidden());
      config.new_chat = normalized(*request.new_chat);
    }
    const std::string text = CO_TRY(compact(config));
    auto written = co_await engine_.storage().set_meta(key, text);
    CO_TRY(std::move(written));
  }
  std::optional<std::string> no_thread;
  co_return co_await permissions_get(std::move(no_thread));
}

asio::awaitable<Result<PermissionsState>> Permissions::permissions_set_thread(std::string thread_id,
                                                                              RunPermissions permissions) {
  // Only full access depends on the configuration. The check stands here and not in
  // set_thread_permissions, so code that calls that method directly does not get it.
  if (permissions.sandbox == SandboxLevel::full_access) {
    auto config_r = co_await permissions_config();
    if (!CO_TRY(std::move(config_r)).full_access_visible) co_return std::unexpected(full_access_hidden());
  }
  // Passed as a copy, since the id is needed again for the answer.
  auto set = co_await set_thread_permissions(thread_id, permissions);
  CO_TRY(std::move(set));
  co_return co_await permissions_get(std::move(thread_id));
}

asio::awaitable<Result<PermissionsState>> Permissions::permissions_remove_rule(
    std::string rule_id, std::optional<std::string> thread_id) {
  // Every argument of a co_await here is a named value: GCC 12 destroys
  // temporaries there twice.
  auto drop = [rule_id](Rules& rules) {
    // An id that matches nothing removes nothing and is no error.
    std::erase_if(rules, [&](const auto& r) { return r.rule_id == rule_id; });
  };
  // The thread id picks the one list to search: a standing rule is not found when a thread is
  // given, nor a thread's rule without one.
  if (thread_id) {
    ThreadChange change = [drop](ThreadState& s) { drop(s.rules); };
    std::string id = *thread_id;
    auto removed = co_await change_thread(std::move(id), std::move(change));
    CO_TRY(std::move(removed));
  } else {
    RulesChange change = drop;
    auto removed = co_await change_rules(std::move(change));
    CO_TRY(std::move(removed));
  }
  co_return co_await permissions_get(std::move(thread_id));
}

asio::awaitable<Result<PermissionsConfig>> Permissions::permissions_config() {
  auto stored_r = co_await meta_json<PermissionsConfig>(engine_.storage(), std::string(CONFIG_KEY));
  co_return CO_TRY(std::move(stored_r)).value_or(PermissionsConfig{});
}

asio::awaitable<Result<Rules>> Permissions::always_rules() {
  auto stored_r = co_await meta_json<Rules>(engine_.storage(), std::string(RULES_KEY));
  co_return CO_TRY(std::move(stored_r)).value_or(Rules{});
}

asio::awaitable<Result<std::optional<ThreadState>>> Permissions::thread_state(std::string thread_id) {
  co_return co_await meta_json<ThreadState>(engine_.storage(), thread_key(thread_id));
}

asio::awaitable<Result<std::optional<RunPermissions>>> Permissions::thread_permissions(
    std::string thread_id) {
  auto state_r = co_await thread_state(std::move(thread_id));
  auto state = CO_TRY(std::move(state_r));
  // None has two causes here: no readable state, or a state that holds only rules or the all-edits
  // switch.
  co_return state ? state->permissions : std::nullopt;
}

asio::awaitable<Result<void>> Permissions::set_thread_permissions(std::string thread_id,
                                                                  RunPermissions permissions) {
  // Refused before any lock is taken or row touched.
  CO_TRY(commands::validate_id(thread_id));
  ThreadChange change = [p = normalized(permissions)](ThreadState& s) { s.permissions = p; };
  co_return co_await change_thread(std::move(thread_id), std::move(change));
}

// Unlike change_thread this does not read the old state: whatever the row held, rules included, is
// replaced. The key is the full row key, as thread_key makes it, not a bare thread id.
asio::awaitable<Result<void>> Permissions::put_meta(std::string key, ThreadState state) {
  auto guard = co_await lock_row(key);
  const std::string text = CO_TRY(compact(state));
  co_return co_await engine_.storage().set_meta(std::move(key), text);
}

asio::awaitable<Result<void>> Permissions::add_rule(std::optional<std::string> thread_id,
                                                    PermissionRuleKind kind,
                                                    std::vector<std::string> pattern) {
  PermissionRule rule{.rule_id = util::new_id("rule"),
                      .kind = kind,
                      .pattern = std::move(pattern),
                      .created_at_unix_ms = std::to_string(util::now_ms())};
  auto add = [rule = std::move(rule)](Rules& rules) {
    // Id and time are left out of the comparison, so a repeated rule keeps the id it was first
    // given. Looking for it before the limit also means that a repeat never pushes out an old
    // rule.
    const bool held = std::any_of(rules.begin(), rules.end(), [&](const PermissionRule& r) {
      return r.kind == rule.kind && r.pattern == rule.pattern;
    });
    if (held) return;
    // Measured before the push: a list of 200 grows to 201 and loses its first entry, which is the
    // oldest because rules are added at the end.
    const bool full = rules.size() >= MAX_RULES;
    rules.push_back(rule);
    if (full) rules.erase(rules.begin());
  };
  if (thread_id) {
    ThreadChange change = [add](ThreadState& s) { add(s.rules); };
    co_return co_await change_thread(std::move(*thread_id), std::move(change));
  }
  RulesChange change = add;
  co_return co_await change_rules(std::move(change));
}

asio::awaitable<Result<std::vector<std::vector<std::string>>>> Permissions::rules_of(
    std::string thread_id, PermissionRuleKind kind) {
  auto standing_r = co_await always_rules();
  Rules rules = CO_TRY(std::move(standing_r));
  auto state_r = co_await thread_state(std::move(thread_id));
  // A thread without a readable state simply adds nothing to the standing rules.
  if (auto state = CO_TRY(std::move(state_r)))
    rules.insert(rules.end(), state->rules.begin(), state->rules.end());
  std::vector<std::vector<std::string>> patterns;
  // The patterns can be moved out because `rules` is this call's own copy. The stored rows are
  // untouched.
  for (auto& r : rules)
    if (r.kind == kind) patterns.push_back(std::move(r.pattern));
  co_return patterns;
}

asio::awaitable<Result<std::vector<std::string>>> Permissions::allowed_hosts(std::string thread_id) {
  auto patterns_r = co_await rules_of(std::move(thread_id), PermissionRuleKind::host);
  std::vector<std::string> hosts;
  // The host is the first word of a host rule's pattern. An empty pattern has none and is skipped.
  for (auto& p : CO_TRY(std::move(patterns_r)))
    if (!p.empty()) hosts.push_back(std::move(p.front()));
  // unique drops only equal neighbours, so the sort must come first: b.io, a.io, b.io becomes
  // a.io, b.io, b.io and then a.io, b.io.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  co_return hosts;
}

asio::awaitable<Result<void>> Permissions::allow_all_edits(std::string thread_id) {
  // Only ever sets the switch, so calling it again changes nothing. The thread's permissions and
  // rules stay as they are.
  ThreadChange change = [](ThreadState& s) { s.all_edits = true; };
  co_return co_await change_thread(std::move(thread_id), std::move(change));
}

asio::awaitable<Result<void>> Permissions::change_thread(std::string thread_id, ThreadChange change) {
  // Kept as a local because the id is moved away below, while the key is still needed for the
  // write.
  const std::string key = thread_key(thread_id);
  // Must come before the read. With the read first, two changes could start from the same state
  // and the later write would lose the earlier one. The guard is held until the coroutine ends,
  // after the write.
  auto guard = co_await lock_row(key);
  auto state_r = co_await thread_state(std::move(thread_id));
  // A first change to a thread starts from an empty state, so this also creates the row.
  ThreadState state = CO_TRY(std::move(state_r)).value_or(ThreadState{});
  change(state);
  // If this fails, the function returns before the write and the old row stays.
  const std::string text = CO_TRY(compact(state));
  co_return co_await engine_.storage().set_meta(key, text);
}

asio::awaitable<Result<void>> Permissions::change_rules(RulesChange change) {
  const std::string key(RULES_KEY);
  // All threads share this one row, so changes to the standing rules wait for each other, but not
  // for changes to a thread's own state.
  auto guard = co_await lock_row(key);
  auto rules_r = co_await always_rules();
  Rules rules = CO_TRY(std::move(rules_r));
  change(rules);
  const std::string text = CO_TRY(compact(rules));
  // The list is written even when the change left it as it was, as with a repeated rule or an
  // unknown id.
  co_return co_await engine_.storage().set_meta(key, text);
}

}  // namespace tarn_engine::permissions

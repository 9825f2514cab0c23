// Preferences: one versioned record in row 1 of `preferences`, changed only by
// repeat-safe updates under an optimistic version check.
#include "tarn-engine/src/preferences/preferences.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "domain/api/preferences.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::preferences {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::Preferences;
using tarn_domain::api::PreferencesState;
using tarn_domain::api::PreferencesUpdateRequest;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// The record as passed from the read to the update. Default-made, it stands for a record never
// written: default preferences at version 0, so the first real change stores version 1.
struct Stored {
  Preferences preferences;
  std::int64_t version = 0;
};

// No row: the defaults at version 0.
Result<Stored> read_stored(Connection& c) {
  auto st = TRY(c.query("SELECT value, version FROM preferences WHERE id = 1"));
  if (!TRY(st.step())) return Stored{};
  auto value = tarn_domain::json::from_text<Preferences>(st.row().text(0));
  // Unreadable text is an error, not a reason to fall back to the defaults: update_preferences
  // reads through here too, and with defaults the next patch would overwrite the stored record.
  if (!value) return std::unexpected(EngineError::corruption("stored preferences are unreadable"));
  return Stored{std::move(*value), st.row().i64(1)};
}

// An optional sign, then ASCII digits only, within 64 bits.
std::optional<std::int64_t> parse_version(std::string_view text) {
  // "+7" gives 7 and "-0" gives 0; an empty text, a lone sign or a leading space gives no value.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. At magnitude
    // 1844674407370955161 a digit 5 still fits, giving 2^64 - 1, while a digit 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. Magnitude 9223372036854775808 is
    // answered with the minimum directly, since there is no positive int64 of that size to negate.
    if (magnitude > limit + 1) return std::nullopt;
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

asio::awaitable<Result<PreferencesState>> PreferenceStore::preferences() {
  auto select = [](Connection& c) { return read_stored(c); };
  auto stored_r = co_await engine_.storage().read(std::move(select));
  auto stored = CO_TRY(std::move(stored_r));
  // The version leaves as decimal text, a form parse_version accepts when it comes back as
  // expected_version.
  co_return PreferencesState{std::move(stored.preferences), std::to_string(stored.version)};
}

asio::awaitable<Result<PreferencesState>> PreferenceStore::update_preferences(
    PreferencesUpdateRequest request, nlohmann::json raw) {
  CO_TRY(commands::validate_id(request.client_command_id));
  const commands::Digest digest = commands::digest(raw);

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  // Everything from the ledger lookup to the record runs in this one
  // transaction, so twins with one command id are serialised by the write lock.
  auto work = [](Connection& c, auto& request, auto& digest) -> Result<PreferencesState> {
    const auto lookup = TRY(commands::check(c, request.client_command_id, digest));
    // A repeat is answered before the version check. If the first attempt moved version 3 to 4
    // with expected_version 3, its retry would otherwise fail as a conflict with its own change.
    if (auto stored = TRY(commands::replayed<PreferencesState>(lookup))) return std::move(*stored);

    Stored current = TRY(read_stored(c));
    // Without expected_version the patch applies to whatever is current. Versions are compared as
    // numbers, so "+4" and "04" both match version 4.
    if (request.expected_version) {
      const auto expected = parse_version(*request.expected_version);
      if (!expected) return std::unexpected(EngineError::invalid("expected_version is not a number"));
      if (*expected != current.version)
        return std::unexpected(
            EngineError(ErrorCode::VersionConflict, RetryClass::USER_ACTION,
                        fmt::format("preferences are at version {}, not {}", current.version, *expected)));
    }
    Preferences next = current.preferences;
    const auto& patch = request.patch;
    if (patch.experience) next.experience = *patch.experience;
    if (patch.theme) next.theme = *patch.theme;
    if (patch.sandbox) next.sandbox = *patch.sandbox;
    if (patch.models) next.models = *patch.models;

    std::int64_t version = current.version;
    // A patch that changes nothing writes no row, pushes no event and keeps the version, so an
    // expected_version held by another client still matches. The command is recorded below all the
    // same.
    if (next != current.preferences) {
      version += 1;
      TRY(
          c.execute("INSERT INTO preferences (id, value, version) VALUES (1, ?, ?) "
                    "ON CONFLICT(id) DO UPDATE SET value = excluded.value, version = excluded.version",
                    tarn_domain::json::to_text(next), version));
      TRY(events::push(c, tarn_domain::api::Event::PreferencesChanged{.preferences = next,
                                                                      .version = std::to_string(version)}));
    }
    PreferencesState answer{std::move(next), std::to_string(version)};
    // Checked in this transaction, so the id cannot have been recorded meanwhile.
    TRY(commands::record(c, request.client_command_id, digest, tarn_domain::json::to_value(answer)));
    return answer;
  };
  auto answer_r = co_await tx.run(work, std::move(request), digest);
  auto answer = CO_TRY(std::move(answer_r));
  // A commit that kept an event wakes the event readers itself.
  auto committed = co_await tx.commit();
  // An error in `work` returns above, before the commit, and a failed commit returns here, so an
  // answer is given only after a successful commit.
  CO_TRY(std::move(committed));
  co_return answer;
}

}  // namespace tarn_engine::preferences

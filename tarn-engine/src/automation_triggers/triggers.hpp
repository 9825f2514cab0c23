// Monitoring triggers: the rules a trigger and an expiry must meet before an
// automation is saved (a readable expiry, a check interval of a minute to a
// day, a project-relative file path of plain names, or a public page, by the
// web reader's own address check, with a condition of 1 to 200 characters),
// and one observation of a trigger: the digest of a watched project file,
// read through a handle confined to the project, or whether a public page's
// text holds the condition, read only through the guarded web reader.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/automations.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::automation_triggers {

// An optional "+" or "-", then only digits, within a signed 64-bit integer.
std::optional<std::int64_t> read_signed(std::string_view text);

// INVALID_REQUEST with the first rule the definition breaks.
Result<void> validate(const tarn_domain::api::AutomationSpec& spec);

// The bytes of a regular file of at most 1 MiB at `path` beneath `project`;
// neither ".." nor a link may lead out of it. INVALID_REQUEST naming what is
// wrong. Blocking.
Result<std::string> watched_bytes(const std::filesystem::path& project, std::string_view path);

// What one look at a trigger saw: the page condition's "true" or "false"
// (`page` set), or a watched file's digest.
struct Observation {
  std::string value;
  bool page = false;
};

// One observation of the automation's trigger; a failure is the notice the
// automation shows. A page is read for at most five seconds.
boost::asio::awaitable<Result<Observation>> automation_trigger_sample(Engine& engine,
                                                                      tarn_domain::api::AutomationInfo info);

}  // namespace tarn_engine::automation_triggers

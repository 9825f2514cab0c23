// The rules a monitoring trigger and an expiry must meet before an automation
// is saved: a readable expiry, a check interval of a minute to a day, a
// project-relative file path of plain names, or a public page (the web
// reader's own address check) with a condition of 1 to 200 characters.
#pragma once
#include "domain/api/automations.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::automation_triggers {

// INVALID_REQUEST with the first rule the spec breaks.
Result<void> validate(const tarn_domain::api::AutomationSpec& spec);

}  // namespace tarn_engine::automation_triggers

// Reading a charge out of a provider answer: the exact text of the usage
// object's "cost" member, and the detector of the provider's daily model limit.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::provider {

// The cost member of the usage object of one answer or stream chunk, exactly
// as it stands in the text ("0.000123", "1.5e-4", or a quoted string that later
// converts to no charge); none when absent, null, unreadable or over 256 bytes.
std::optional<std::string> raw_cost_decimal(std::string_view payload);

// True when an error body or its message says the daily model limit was reached.
bool daily_limit(std::string_view body, std::string_view message);

}  // namespace tarn_engine::provider

// One call of a desktop operator tool: its arguments read and checked, the
// body built and the one request sent. The caller races it against the
// run's cancellation and shows the two work-log lines.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

namespace tarn_engine::host_operator {

// The answer as compact JSON (keys in byte order), or the failure text.
boost::asio::awaitable<std::expected<std::string, std::string>> execute(std::string task_id, std::string name,
                                                                        std::string arguments);

}  // namespace tarn_engine::host_operator

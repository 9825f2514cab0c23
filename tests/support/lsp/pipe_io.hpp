// A language-server session's reads and writes over a child's pipes: each
// read takes what the pipe holds (up to 64 KiB), none at its end.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarn-engine/src/semantics/session/session.hpp"

namespace tarn_test {

inline tarn_engine::semantics::session::ReadFn pipe_reader(boost::asio::posix::stream_descriptor& from) {
  namespace asio = boost::asio;
  return [&from]() -> asio::awaitable<std::optional<std::string>> {
    std::string buf(65536, '\0');
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    buf.resize(n);
    co_return buf;
  };
}

inline tarn_engine::semantics::session::WriteFn pipe_writer(boost::asio::posix::stream_descriptor& to) {
  namespace asio = boost::asio;
  return [&to](std::string bytes) -> asio::awaitable<std::expected<void, std::string>> {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
  };
}

}  // namespace tarn_test

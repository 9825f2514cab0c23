// The CA certificates TLS connections verify against are read once per CA
// file, on the blocking pool, and shared by every client: no handshake on
// the engine thread reads the system bundle again.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tarn_engine::http::Client;
using tarn_engine::http::Error;
using tarn_engine::http::Request;

asio::awaitable<std::optional<Error>> failure(Client client, std::string url) {
  Request request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  if (response) co_return std::nullopt;
  co_return response.error();
}

TEST(HttpCaStore, ReadOnceOnThePoolAndSharedByClients) {
  std::mutex mu;
  std::vector<std::thread::id> reads;
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point != "http.ca_store.reading") return;
    std::lock_guard lock(mu);
    reads.push_back(std::this_thread::get_id());
  });
  // An extra CA file no other test uses, so its store is not read yet.
  tarn_test::TempDir dir("tarn-ca-store");
  const fs::path extra = dir.path() / "extra.pem";
  fs::copy_file("/etc/ssl/certs/ca-certificates.crt", extra);
  asio::io_context io;
  tarn_test::ScriptedProvider tls(io.get_executor(), true);
  for (int i = 0; i < 3; ++i) {
    auto client = Client::create(io.get_executor(), {.user_agent = "test", .extra_ca_file = extra.string()});
    ASSERT_TRUE(client);
    // The server's own certificate is in no store: still refused.
    const auto failed = tarn_test::run_async(io, failure(*client, tls.base_url() + "/x"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, tarn_engine::http::ErrorKind::Connect) << failed->text;
  }
  tarn_engine::util::set_pause_hook({});
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(reads[0], std::this_thread::get_id());
}

}  // namespace

// What the cloud asks of the credential store above it: the one secret read
// and the set and delete requests, each keeping the cache, the index table and
// the credentials_changed event in step. The engine registers the credentials
// subsystem's own at open (engine.cpp), so the cloud includes none of its
// headers.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::cloud {

class Secrets {
 public:
  virtual ~Secrets() = default;
  // NOT_FOUND when nothing is stored; the store's locked or unavailable error otherwise.
  virtual boost::asio::awaitable<Result<std::string>> read_secret(std::string provider_id) = 0;
  virtual boost::asio::awaitable<Result<void>> set_secret(std::string provider_id, std::string secret) = 0;
  // Nothing stored is no failure.
  virtual boost::asio::awaitable<Result<void>> delete_secret(std::string provider_id) = 0;
};

}  // namespace tarn_engine::cloud

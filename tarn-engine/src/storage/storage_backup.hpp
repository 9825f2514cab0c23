// "storage.backup": a self-contained copy of the stored state in a new folder.
// Reached as engine.storage_backup().
#pragma once
#include <boost/asio/awaitable.hpp>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct StorageBackupRequest;
struct StorageBackupResponse;
}  // namespace tarn_domain::api

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::storage {

class StorageBackup {
 public:
  explicit StorageBackup(Engine& engine) : engine_(engine) {}
  StorageBackup(const StorageBackup&) = delete;
  StorageBackup& operator=(const StorageBackup&) = delete;

  boost::asio::awaitable<Result<tarn_domain::api::StorageBackupResponse>> backup(
      tarn_domain::api::StorageBackupRequest request);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::storage

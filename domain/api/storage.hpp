// The request and answer of "storage.backup".
#pragma once
#include <cstdint>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct StorageBackupRequest {
  std::string dest_dir;
};
TARN_JSON_RECORD(StorageBackupRequest, TARN_FIELD(dest_dir));

// "database_bytes" travels as decimal text, "blob_count" as a number.
struct StorageBackupResponse {
  std::string dest_dir;
  std::uint32_t blob_count = 0;
  std::string database_bytes;
};
TARN_JSON_RECORD(StorageBackupResponse, TARN_FIELD(dest_dir), TARN_FIELD(blob_count),
                 TARN_FIELD(database_bytes));

}  // namespace tarn_domain::api

// A task snapshot's files as preparation and capture need them, read apart
// from the snapshot module's own records (whose file record would clash with
// the sandbox's in one source file).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::tasks::detail {

struct BaseFile {
  std::string path;
  std::string blob_digest;
  std::uint32_t mode = 0644;
};

// The snapshot's entries in path order.
Result<std::vector<BaseFile>> base_files(storage::Connection& c, std::string_view snapshot_id);

}  // namespace tarn_engine::tasks::detail

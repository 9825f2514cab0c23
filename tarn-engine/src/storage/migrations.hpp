// The database schema as 30 ordered migrations, and `migrate`, which brings a
// database up to the newest one: it records applied versions in
// `schema_versions`, refuses a database from a newer engine, copies an existing
// database aside before changing it, and applies each missing migration in its
// own transaction.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "tarn-engine/src/storage/pool.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {

struct Migration {
  std::int64_t version;
  std::string_view script;  // statements separated by semicolons, run as one batch
};

// Versions 1 to 30, ascending, without gaps.
std::span<const Migration> migrations();

// The schema version this engine supports: the highest of migrations().
inline constexpr std::int64_t SCHEMA_VERSION = 30;

boost::asio::awaitable<Result<void>> migrate(std::shared_ptr<Pool> pool, std::filesystem::path data_dir,
                                             std::span<const Migration> list = migrations());

}  // namespace tarn_engine::storage

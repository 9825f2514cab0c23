// Requests naming one chat thread.
#pragma once
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct ThreadRef {
  std::string thread_id;

  bool operator==(const ThreadRef&) const = default;
};
TARN_JSON_RECORD(ThreadRef, TARN_FIELD(thread_id));

}  // namespace tarn_domain::api

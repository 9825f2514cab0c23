// The desktop engines an agent run can drive, as "native.status" lists them.
#pragma once
#include <string>

#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct NativeToolInfo {
  std::string id;
  std::string name;
  std::string description;
  // Its program was found when the list was made.
  bool installed = false;

  bool operator==(const NativeToolInfo&) const = default;
};
TARN_JSON_RECORD(NativeToolInfo, TARN_FIELD(id), TARN_FIELD(name), TARN_FIELD(description),
                 TARN_FIELD(installed));

}  // namespace tarn_domain::api

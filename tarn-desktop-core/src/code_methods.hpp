// The method-table operations of snapshots, change candidates and editor
// documents. Each reads its parameters, awaits the engine operation and
// writes the response record.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_desktop_core::code_methods {

using Op = boost::asio::awaitable<tarn_engine::Result<nlohmann::json>>;
using tarn_engine::CancellationToken;
using tarn_engine::Engine;

#define TARN_CODE_METHOD(name) \
  Op name(Engine& engine, std::string_view method, nlohmann::json params, const CancellationToken& token)
TARN_CODE_METHOD(document_open);
TARN_CODE_METHOD(document_edit);
TARN_CODE_METHOD(document_save);
TARN_CODE_METHOD(document_close);
TARN_CODE_METHOD(snapshot_create);
TARN_CODE_METHOD(candidate_create);
TARN_CODE_METHOD(candidate_list);
TARN_CODE_METHOD(candidate_diff);
TARN_CODE_METHOD(candidate_file);
TARN_CODE_METHOD(candidate_apply);
TARN_CODE_METHOD(candidate_reject);
TARN_CODE_METHOD(candidate_undo);
#undef TARN_CODE_METHOD

}  // namespace tarn_desktop_core::code_methods

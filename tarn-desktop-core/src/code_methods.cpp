/*
 * Turns JSON params into typed engine calls and the engine's results back into JSON. All
 * operations but document_close are thin wrappers: they pick a request type and a lambda, and
 * serve or serve_raw parses, calls, awaits and converts, stopping at the first error. Apply and
 * undo use serve_raw, whose lambda also receives the unparsed params. The lambdas hold the engine
 * by reference, so it must outlive the returned operation.
 */
#include "tarn-desktop-core/src/code_methods.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete
// pair once frames are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "domain/api/candidates.hpp"
#include "domain/api/documents.hpp"
#include "domain/api/snapshots.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"

namespace tarn_desktop_core::code_methods {

using namespace tarn_domain::api;
using nlohmann::json;

namespace {

// Reads the record, awaits the operation and writes what it returns.
template <class Request, class Call>
Op serve(std::string_view method, json params, Call call) {
  // An Asio awaitable starts only when awaited, so parsing happens then, not when the wrapper
  // returns. params and call live in this coroutine's frame, but method is only a view: its
  // characters must still be there when the operation runs.
  auto request = CO_TRY(parse<Request>(method, std::move(params)));
  auto op = call(std::move(request));
  auto result_r = co_await std::move(op);
  auto result = CO_TRY(std::move(result_r));
  co_return to_value(result);
}

// The same for the repeat-safe commands, which also take the params as received.
template <class Request, class Call>
Op serve_raw(std::string_view method, json params, Call call) {
  // Copied before the move below, which may leave params empty. The copy stays in the coroutine
  // frame across the await, so the reference given to call holds until the operation ends.
  const json raw = params;
  auto request = CO_TRY(parse<Request>(method, std::move(params)));
  auto op = call(std::move(request), raw);
  auto result_r = co_await std::move(op);
  auto result = CO_TRY(std::move(result_r));
  co_return to_value(result);
}

}  // namespace

// Not a coroutine itself: it returns serve's operation. engine is already a reference, so the
// lambda's capture refers to the caller's Engine and stays good after this function returns.
Op document_open(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<DocumentOpenRequest>(method, std::move(params),
                                    [&engine](DocumentOpenRequest r) { return engine.documents().open_document(std::move(r)); });
}

Op document_edit(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<DocumentEditRequest>(method, std::move(params),
                                    [&engine](DocumentEditRequest r) { return engine.documents().edit_document(std::move(r)); });
}

Op document_save(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<DocumentSaveRequest>(method, std::move(params),
                                    [&engine](DocumentSaveRequest r) { return engine.documents().save_document(std::move(r)); });
}

Op document_close(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<DocumentCloseRequest>(method, std::move(params)));
  auto op = engine.documents().close_document(std::move(request));
  auto closed = co_await std::move(op);
  // Unwrapped only for its error. Success carries no value for to_value, so the response is an
  // empty object, which is why serve is not used here.
  CO_TRY(std::move(closed));
  co_return json::object();
}

Op snapshot_create(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<SnapshotCreateRequest>(method, std::move(params), [&engine](SnapshotCreateRequest r) {
    // Only the workspace id is passed on; the other lambdas hand over the whole request.
    return engine.snapshots().create_snapshot(std::move(r.workspace_id));
  });
}

Op candidate_create(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<CandidateCreateRequest>(method, std::move(params), [&engine](CandidateCreateRequest r) {
    return engine.candidates().create_candidate(std::move(r));
  });
}

Op candidate_list(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<CandidateListRequest>(method, std::move(params), [&engine](CandidateListRequest r) {
    return engine.candidates().list_candidates(std::move(r));
  });
}

Op candidate_diff(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<CandidateRef>(method, std::move(params),
                             [&engine](CandidateRef r) { return engine.candidates().candidate_diff(std::move(r)); });
}

Op candidate_file(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve<CandidateFileRequest>(method, std::move(params), [&engine](CandidateFileRequest r) {
    return engine.candidates().candidate_file(std::move(r));
  });
}

Op candidate_apply(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  // raw is lent by reference from serve_raw's frame, while r is owned and can be moved into the
  // engine call.
  return serve_raw<CandidateApplyRequest>(method, std::move(params), [&engine](CandidateApplyRequest r, const json& raw) {
    return engine.candidates().apply_candidate(std::move(r), raw);
  });
}

Op candidate_reject(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  // Takes the same CandidateRef as candidate_diff and goes through serve, so unlike apply and undo
  // the engine gets no raw params.
  return serve<CandidateRef>(method, std::move(params),
                             [&engine](CandidateRef r) { return engine.candidates().reject_candidate(std::move(r)); });
}

Op candidate_undo(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  return serve_raw<CandidateUndoRequest>(method, std::move(params), [&engine](CandidateUndoRequest r, const json& raw) {
    return engine.candidates().undo_candidate(std::move(r), raw);
  });
}

}  // namespace tarn_desktop_core::code_methods

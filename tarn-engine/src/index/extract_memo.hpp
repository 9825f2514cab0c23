// What `cst::extract` answered for contents already met, by language and
// content digest, in this process, shared by the workspace indexer and the
// runs' own indexes: both extract the same files of a project, and a new run
// over a project would otherwise parse every file again (on 20,000 files,
// most of its time to the first request). Extraction depends on nothing else
// but its time budget, so an answer that ran out of time is never kept.
// Bounded by an estimate of its size; the oldest answers leave first.
// Thread-safe.
#pragma once
#include <optional>
#include <string>

#include "tarn-engine/src/index/cst.hpp"

namespace tarn_engine::index {

std::optional<cst::FileSymbols> remembered_extract(cst::Lang lang, const std::string& digest);
void remember_extract(cst::Lang lang, const std::string& digest, const cst::FileSymbols& symbols);

}  // namespace tarn_engine::index

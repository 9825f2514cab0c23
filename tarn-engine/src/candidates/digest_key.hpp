// A request digest carried as text through an apply or undo (its key), and
// back to the digest the command ledger records. One encoder and one decoder,
// so both paths agree on the form.
#pragma once
#include <string>
#include <string_view>

#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::candidates {

// 64 lower-case hexadecimal characters.
std::string digest_key(const commands::Digest& digest);

// The digest of a key; MALFORMED_PAYLOAD "bad request digest key" unless it
// is exactly 64 hexadecimal characters (either case).
Result<commands::Digest> digest_from_key(std::string_view key);

}  // namespace tarn_engine::candidates

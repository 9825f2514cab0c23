// The answer of "agent.transcript" fitted into one response frame: a run's
// items grow with what the model and its tools wrote, without bound.
#pragma once
#include <cstddef>

#include "domain/api/transcript.hpp"
#include "domain/protocol/envelope.hpp"

namespace tarn_engine::agent {

// A frame less room for the envelope around the body.
inline constexpr std::size_t TRANSCRIPT_BYTES = tarn_domain::protocol::MAX_FRAME_BYTES - 65'536;

// Unchanged when its JSON form takes at most `budget` bytes. Otherwise the
// newest items stay whole while the older ones can still fit, and the texts
// of the older items (with the checks' commands and notes and the compaction
// summaries) are cut, the longest first, each saying how many bytes it left
// out. A newest item that cannot fit whole is cut too.
void fit_transcript(tarn_domain::api::AgentTranscript& transcript, std::size_t budget = TRANSCRIPT_BYTES);

}  // namespace tarn_engine::agent

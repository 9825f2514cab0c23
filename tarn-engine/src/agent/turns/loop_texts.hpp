// Fixed texts the turn loop sends the model that other steps recognise again
// (the summary of a compaction leaves the completion audit out).
#pragma once
#include <string_view>

namespace tarn_engine::agent {

inline constexpr std::string_view COMPLETION_AUDIT =
    "Before you finish, check your result against the user's request. For each thing the user asked for, "
    "find the "
    "evidence that it is done: a tool receipt, a check or test result, a file you produced, or what the "
    "screen or "
    "page showed. Treat anything you cannot point to as not done. Keep working on anything missing that you "
    "can "
    "still do. If something blocks you, say exactly what blocks it and what you need from the user. Do not "
    "shrink "
    "the request to fit what is done. When the check passes, give your final answer again: call finish if "
    "you had "
    "called it, and if your earlier summary stands as written, call finish with the summary \"unchanged\" "
    "instead "
    "of writing it again. This check comes only once.";

}  // namespace tarn_engine::agent

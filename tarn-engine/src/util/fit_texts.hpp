// Texts of one answer fitted into a byte budget, so that an answer that
// holds outside input always fits its frame: the longest texts are cut to a
// common length, each saying how much was left out.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarn_engine::util {

// Bytes of the text's JSON string form, quotes included, as the JSON writer
// escapes it.
std::size_t json_size(std::string_view text);

// At most what a cut text's note adds to its JSON form.
inline constexpr std::size_t CUT_NOTE_BYTES = 48;

// The longest prefix whose JSON form is at most `room` bytes, ending on a
// character boundary, then "\n… ({} bytes left out)"; unchanged when the
// text's JSON form fits `room` as it is.
std::string cut_to(std::string_view text, std::size_t room);

// Cuts the longest of `texts` (with cut_to, to one common room) so that their
// JSON forms together take at most `budget` bytes; the shorter texts stay
// whole. When even texts cut to nothing but their notes exceed `budget`,
// every text that is longer than its note is cut so.
void fit_texts(std::span<std::string* const> texts, std::size_t budget);

}  // namespace tarn_engine::util

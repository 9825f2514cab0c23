// Pure functions over memory texts and chat messages: white space tidied,
// significant words, whether two texts say the same, whether a text looks
// like a secret, the person's own words of a message, whether a text reads
// like a statement about the person, and a cut at a character count.
// Characters are Unicode scalar values; lengths in bytes are UTF-8 lengths.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::memory {

// Runs of Unicode white space become one space; none at either end.
std::string tidy(std::string_view text);
// The distinct lower-case words of 3 characters or more that are no stop
// word, in order of first appearance.
std::vector<std::string> words(std::string_view text);
bool same(std::string_view a, std::string_view b);
// Also true of a credential glued to its name or inside an address, and of
// a secret word spelt with look-alike letters or invisible characters.
bool looks_secret(std::string_view text);
// The message before any appended blocks, trimmed; nothing for a goal
// continuation the engine wrote or for a message with nothing of the person's.
std::optional<std::string> own_words(std::string_view message);
bool worth_learning(std::string_view text);
// The longest prefix of at most n characters.
std::string clip_chars(std::string_view text, std::size_t n);
// The number of characters.
std::size_t char_count(std::string_view text);

}  // namespace tarn_engine::memory

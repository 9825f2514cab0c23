// Command prefixes: the pure functions behind command rules. A rule saved by
// the person lets every command line whose simple commands all start with
// its words run without asking again, so the line is split here the way a
// shell would split the small part of its language that is accepted, and
// anything beyond it (redirections, expansions, subshells, assignments) is
// refused rather than guessed at. Nothing here touches storage or the world.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::permissions {

using Words = std::vector<std::string>;

// The command names that run other commands or code: alone, or followed by
// an option, they would let a rule allow anything.
inline constexpr std::array<std::string_view, 29> LAUNCHERS = {
    "sh",   "bash",  "zsh",   "fish", "dash",    "env",       "sudo",  "su",     "doas",    "eval",
    "exec", "xargs", "nohup", "time", "timeout", "nice",      "watch", "python", "python3", "node",
    "deno", "bun",   "perl",  "ruby", "php",     "osascript", "awk",   "gawk",   "find"};

// The line's simple commands in order, or none when it uses anything beyond
// plain words, quotes, backslash escapes and ";", "|", "||", "&&".
std::optional<std::vector<Words>> simple_commands(std::string_view line);
// True when every simple command of the line is a bare cd or starts with one
// of the prefixes; false for a refused line.
bool prefix_allows(const std::vector<Words>& prefixes, std::string_view line);
// The prefix to offer for the line: the requested words when they are a
// valid prefix of its one command, else a default of one or two words.
std::optional<Words> proposed_prefix(std::string_view line, const std::optional<Words>& requested);
bool valid_prefix(const Words& words);
// The word as a shell reads it back: bare when that is safe, else in single
// quotes.
std::string shell_quote(std::string_view word);

}  // namespace tarn_engine::permissions

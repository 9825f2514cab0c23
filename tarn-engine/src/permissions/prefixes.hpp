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

#include "tarn-engine/src/util/shell_quote.hpp"

namespace tarn_engine::permissions {

using Words = std::vector<std::string>;

// The command names that run other commands or code. Each kind is held to
// what shows what runs: an evaluator (eval, source, ., su, watch), whose
// arguments are shell code, is never a prefix; a wrapper (env, sudo,
// timeout, xargs, ...), only with the program it runs after its own words,
// that program checked in turn; any other (an interpreter, find) only with a
// word after it that is not an option.
inline constexpr std::array<std::string_view, 34> LAUNCHERS = {
    "sh",      "bash", "zsh",    "fish",  "dash",    "env",     "sudo",  "su",        "doas",
    "eval",    "exec", "xargs",  "nohup", "time",    "timeout", "nice",  "watch",     "python",
    "python3", "node", "deno",   "bun",   "perl",    "ruby",    "php",   "osascript", "awk",
    "gawk",    "find", "source", ".",     "builtin", "command", "stdbuf"};

// The line's simple commands in order, or none when it uses anything beyond
// plain words, quotes, backslash escapes and ";", "|", "||", "&&".
std::optional<std::vector<Words>> simple_commands(std::string_view line);
// True when every simple command of the line is a bare cd or is covered by
// one of the prefixes: starts with it, and has past its words nothing that
// names more to run (find's -exec family, git's -c and --config-env). A
// saved prefix that is not valid covers nothing. False for a refused line.
bool prefix_allows(const std::vector<Words>& prefixes, std::string_view line);
// The prefix to offer for the line: the requested words when they are a
// valid prefix that covers its one command, else a default of one or two
// words when that does.
std::optional<Words> proposed_prefix(std::string_view line, const std::optional<Words>& requested);
bool valid_prefix(const Words& words);
// The word as a shell reads it back: bare when that is safe, else in single
// quotes.
using util::shell_quote;

}  // namespace tarn_engine::permissions

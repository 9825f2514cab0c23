/*
 * Builds one completed answer out of the JSON chunks of a streamed reply. Each payload goes
 * through push_parts in stream order, which merges it into the kept state and returns just the
 * text and reasoning that this payload added. Tool calls and reasoning details arrive as fragments
 * and are joined under a numeric key, while a running byte count bounds what is held. finish comes
 * last: it moves the state out and sorts the calls into usable and rejected ones.
 */
#include "tarn-engine/src/provider/assembler.hpp"

#include <algorithm>

#include "domain/json/value.hpp"
#include "tarn-engine/src/provider/cost.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::provider {
namespace {

using json = nlohmann::json;

// Fractions give nothing, even 2.0, and so do negative numbers.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Null for a non-object as well as for an absent key, so a chunk of unexpected shape is passed
// over without an exception.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The pointer leads into the JSON value itself and holds only while that value lives unchanged.
const std::string* string_member(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// An unsigned number as a JSON integer or a text of decimal digits with an optional "+".
std::optional<std::uint64_t> code_number(const json& v) {
  if (auto n = non_negative_integer(v)) return n;
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying: with n at 1844674407370955161 a further 5 still fits,
    // giving UINT64_MAX, while a further 6 is refused.
    if (n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The daily limit is tested first because its message could also match the words below. After that
// either the code or the wording can make an error transient: code "503" does, and so does code
// 400 with the message "Request Timed Out".
ProviderError stream_error(std::string_view payload, const json& error) {
  const std::string* m = string_member(error, "message");
  const std::string message = m != nullptr ? *m : "unknown error";
  if (daily_limit(payload, message)) return ProviderError::daily_limit(text::shorten(message, 500));

  bool transient = false;
  if (const json* code = member(error, "code")) {
    if (auto n = code_number(*code)) transient = *n == 408 || *n == 429 || *n >= 500;
  }
  if (!transient) {
    const std::string lowered = util::ascii_lower(message);
    for (std::string_view word : {"abort", "timeout", "timed out", "overload", "unavailable", "internal",
                                  "try again", "rate limit", "capacity"}) {
      if (lowered.find(word) != std::string::npos) {
        transient = true;
        break;
      }
    }
  }
  return transient ? ProviderError::incomplete(text::shorten(message, 500))
                   : ProviderError::refused(text::shorten(message, 500));
}

// Merges one element into its entry; returns about how many bytes that may
// have added to what the entry holds.
std::size_t merge_detail(json& stored, const json& element) {
  std::size_t added = 0;
  for (const auto& [key, value] : element.items()) {
    // An estimate that leans high, since a key counts again with each fragment: {"text":"ab"} then
    // {"text":"cd"} adds 12, though the entry holds 8 bytes of key and text.
    added +=
        key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size());
    // Strings under these keys are pieces to be joined; under other keys the latest value replaces
    // the earlier one.
    const bool textual = key == "text" || key == "summary" || key == "data";
    if (textual && value.is_string()) {
      auto it = stored.find(key);
      if (it == stored.end()) {
        stored[key] = value;
      } else if (it->is_string()) {
        it->get_ref<std::string&>() += value.get_ref<const std::string&>();
      }
      // A stored value of another type keeps it; the fragment is dropped.
    } else {
      stored[key] = value;
    }
  }
  return added;
}

}  // namespace

// The ceiling is applied last and wins even over the floor. 100,000 tokens give 1,600,000 bytes,
// which the floor lifts to 8,388,608; 1,000,000 tokens give 16,000,000, if the ceiling allows it.
std::size_t answer_limit(std::uint32_t max_tokens, std::size_t ceiling) {
  constexpr std::size_t bytes_per_token = 16;
  constexpr std::size_t floor = 8u << 20;
  return std::min(std::max(floor, static_cast<std::size_t>(max_tokens) * bytes_per_token), ceiling);
}

std::expected<Pieces, ProviderError> Assembler::push_parts(std::string_view payload) {
  // The end marker is not JSON, so it has to be caught before the parse.
  if (payload == "[DONE]") {
    done_ = true;
    return Pieces{};
  }
  // The project's reader, with its nesting limit: a chunk nested deeper is
  // refused here instead of overflowing the stack when its values are copied.
  auto parsed = tarn_domain::json::read_value(payload);
  if (!parsed) return std::unexpected(ProviderError::incomplete("unreadable stream chunk"));
  const json& chunk = *parsed;
  if (const json* error = member(chunk, "error")) return std::unexpected(stream_error(payload, *error));

  // The first model and id seen are kept; later chunks do not change them.
  if (const std::string* m = string_member(chunk, "model"); m != nullptr && !model_) model_ = *m;
  if (const std::string* id = string_member(chunk, "id"); id != nullptr && !generation_id_)
    generation_id_ = *id;
  // A null usage must not erase one already received. Usage and cost are replaced together, so
  // both come from the same chunk.
  if (const json* usage = member(chunk, "usage"); usage != nullptr && !usage->is_null()) {
    usage_ = *usage;
    cost_ = raw_cost_decimal(payload);
  }

  std::string text_piece, reasoning_piece;
  if (const json* choices = member(chunk, "choices"); choices != nullptr && choices->is_array()) {
    for (const json& choice : *choices) {
      // Only choice 0 is assembled; a choice whose index is absent or unreadable counts as 0.
      if (const json* index = member(choice, "index")) {
        if (auto n = non_negative_integer(*index); n && *n != 0) continue;
      }
      // Read before the delta is looked for, so a closing choice without a delta still delivers
      // its reason.
      if (const std::string* reason = string_member(choice, "finish_reason")) finish_reason_ = *reason;
      const json* delta = member(choice, "delta");
      if (delta == nullptr) continue;

      if (const std::string* content = string_member(*delta, "content")) text_piece += *content;

      const json* details = member(*delta, "reasoning_details");
      const bool has_details = details != nullptr && details->is_array() && !details->empty();
      if (details != nullptr && details->is_array()) {
        std::uint64_t position = 0;
        for (const json& element : *details) {
          const std::uint64_t here = position++;
          if (!element.is_object()) continue;
          const std::string* type = string_member(element, "type");
          if (type != nullptr && *type == "reasoning.text") {
            if (const std::string* t = string_member(element, "text")) reasoning_piece += *t;
          } else if (type != nullptr && *type == "reasoning.summary") {
            if (const std::string* s = string_member(element, "summary")) reasoning_piece += *s;
          }
          // An entry without a usable index is keyed by its place in this chunk's array, so the
          // first elements of two such chunks merge into one entry.
          std::uint64_t key = here;
          if (const json* index = member(element, "index")) {
            if (auto n = non_negative_integer(*index)) key = *n;
          }
          auto [it, inserted] = reasoning_details_.try_emplace(key, json::object());
          held_ += merge_detail(it->second, element);
        }
      }
      // Plain reasoning is used only when the delta has no details, as reading both could repeat
      // the same thought.
      if (!has_details) {
        if (const std::string* r = string_member(*delta, "reasoning")) reasoning_piece += *r;
      }

      if (const json* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const json& fragment : *calls) {
          // Fragments without an index all join call 0. Arguments {"p": followed by 1} become
          // {"p":1}, so they can be parsed only once the stream has ended.
          std::uint64_t key = 0;
          if (const json* index = member(fragment, "index")) {
            if (auto n = non_negative_integer(*index)) key = *n;
          }
          PartialCall& call = calls_[key];
          if (const std::string* id = string_member(fragment, "id")) {
            call.id += *id;
            held_ += id->size();
          }
          if (const json* function = member(fragment, "function")) {
            if (const std::string* name = string_member(*function, "name")) {
              call.name += *name;
              held_ += name->size();
            }
            if (const std::string* args = string_member(*function, "arguments")) {
              call.arguments += *args;
              held_ += args->size();
            }
          }
        }
      }
    }
  }

  // Reasoning taken from details is counted here as well as in merge_detail, because it is stored
  // in both places. Reaching the limit exactly is still allowed.
  held_ += text_piece.size() + reasoning_piece.size();
  if (held_ > answer_limit_) return std::unexpected(ProviderError::incomplete(std::string(answer_too_long)));
  Pieces pieces;
  if (!text_piece.empty()) {
    text_ += text_piece;
    pieces.text = std::move(text_piece);
  }
  if (!reasoning_piece.empty()) {
    reasoning_ += reasoning_piece;
    pieces.reasoning = std::move(reasoning_piece);
  }
  return pieces;
}

// Callable only on an rvalue, as it empties the assembler. The end marker alone is not enough:
// without a finish reason the answer counts as incomplete, whatever text has arrived.
std::expected<Completion, ProviderError> Assembler::finish() && {
  if (!finish_reason_) {
    return std::unexpected(ProviderError::incomplete("the stream ended without a finish reason"));
  }
  Completion c;
  for (auto& [key, call] : calls_) {
    tarn_domain::api::AgentToolCallItem item{
        call.id.empty() ? "call_" + std::to_string(key) : std::move(call.id), std::move(call.name),
        std::move(call.arguments)};
    // Copied before the sorting below moves the item away, so this list has every call, rejected
    // or not.
    c.streamed_calls.push_back(item);
    std::optional<json> args;
    // Blank arguments stand for a call without parameters and read as an empty object.
    if (text::is_blank(item.arguments)) {
      args = json::object();
    } else if (auto read = tarn_domain::json::read_value(item.arguments)) {
      args = std::move(*read);
    }
    // Checked first, since a cut call can look whole: one stopped before its first argument byte
    // would otherwise pass as a call with no arguments.
    if (*finish_reason_ == "length") {
      c.rejected_calls.emplace_back(std::move(item), std::string(rejected_cut_off));
    } else if (!args) {
      // Arguments such as [1] do parse, and fall to the last branch together with calls that have
      // no name.
      c.rejected_calls.emplace_back(std::move(item), std::string(rejected_not_json));
    } else if (args->is_object() && !item.name.empty()) {
      c.tool_calls.push_back(std::move(item));
    } else {
      c.rejected_calls.emplace_back(std::move(item), std::string(rejected_not_object));
    }
  }
  if (!reasoning_details_.empty()) {
    json details = json::array();
    for (auto& [key, entry] : reasoning_details_) details.push_back(std::move(entry));
    c.reasoning_details = std::move(details);
  }
  c.text = std::move(text_);
  c.reasoning = std::move(reasoning_);
  c.finish_reason = std::move(*finish_reason_);
  c.model = std::move(model_);
  c.generation_id = std::move(generation_id_);
  c.cost = std::move(cost_);
  c.usage = std::move(usage_);
  return c;
}

}  // namespace tarn_engine::provider

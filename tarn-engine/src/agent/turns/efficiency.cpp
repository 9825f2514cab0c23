/*
 * Shortens repeated tool output in a conversation before it is sent, and reports the cache markers
 * and digest of a request's messages. The folding is one forward pass: assistant items record each
 * call's arguments in canonical form, and later tool items look their call up by id, so a call
 * must come before its result. An optional memo carries canonical texts and digests from one
 * request to the next, which spares parsing and hashing unchanged text again. The cache
 * description works separately, on messages already in JSON form.
 */
#include "tarn-engine/src/agent/turns/efficiency.hpp"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/agent/tools/table.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent::efficiency {

using nlohmann::json;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;

std::string canonical_arguments(std::string_view arguments) {
  // The project's reader, with its nesting limit: arguments it refuses stay
  // the text received. Objects keep their members sorted by name.
  auto parsed = tarn_domain::json::read_value(arguments);
  if (!parsed) return std::string(arguments);
  return tarn_domain::json::write_value(*parsed);
}

namespace {

// `fn(text)`, from `memo`'s last request when it worked it out, kept in
// `next` for the request after.
template <class F>
std::string remembered(std::unordered_map<std::string, std::string>* last,
                       std::unordered_map<std::string, std::string>& next, const std::string& text, F fn) {
  // Without a memo nothing is stored, so a text that occurs twice is worked out twice.
  if (!last) return fn(text);
  // `next` is searched first because a text already used in this pass has been moved out of
  // `last`.
  if (auto it = next.find(text); it != next.end()) return it->second;
  // Extracting moves the map node across, so neither the long key nor its value is copied into
  // `next`.
  if (auto node = last->extract(text)) return next.insert(std::move(node)).position->second;
  return next.emplace(text, fn(text)).first->second;
}

}  // namespace

std::pair<std::vector<ConversationItem>, std::uint64_t> dedupe_reads(std::vector<ConversationItem> items,
                                                                     FoldMemo* memo) {
  FoldMemo next;
  std::map<std::string, std::string, std::less<>> calls;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> seen;
  std::uint64_t removed = 0;
  for (auto& item : items) {
    if (auto* answer = std::get_if<AssistantItem>(&item)) {
      for (const auto& call : answer->tool_calls)
        calls.insert_or_assign(call.id, remembered(memo ? &memo->canonical : nullptr, next.canonical,
                                                   call.arguments, canonical_arguments));
      continue;
    }
    auto* tool = std::get_if<ToolItem>(&item);
    if (!tool) continue;
    const tools::ToolRow* row = tools::tool_row(tool->name);
    if (row && row->folds_repeats && tool->ok) {
      auto call = calls.find(tool->call_id);
      if (call == calls.end()) continue;
      std::string digest =
          remembered(memo ? &memo->digests : nullptr, next.digests, tool->content,
                     [](const std::string& c) { return util::digest_hex(std::string_view(c)); });
      // The digest is part of the key: if a file changes between two identical reads, the keys
      // differ and both results stay in full.
      auto key = std::tuple{tool->name, call->second, digest};
      if (auto first = seen.find(key); first != seen.end()) {
        std::string pointer = fmt::format(
            "This call executed successfully and returned exactly the same bytes as tool call {}; content "
            "digest {}. "
            "Read that result above. This is not a skipped execution or reused verification. Full result "
            "retained "
            "in the task ledger.",
            first->second, digest);
        // A result no longer than the pointer stays as it is, so `removed` never underflows and
        // folding never lengthens an item.
        if (pointer.size() < tool->content.size()) {
          removed += tool->content.size() - pointer.size();
          tool->content = std::move(pointer);
        }
      } else {
        // Only the first result is recorded, and it keeps its text. A third identical result
        // therefore points at the first, not at another pointer.
        seen.emplace(std::move(key), tool->call_id);
      }
      continue;
    }
    if (tool->name == "web_playtest" || tool->name == "game_playtest") {
      auto call = calls.find(tool->call_id);
      if (call == calls.end()) continue;
      auto args_read = tarn_domain::json::read_value(call->second);
      auto content_read = tarn_domain::json::read_value(tool->content);
      if (!args_read || !content_read || !content_read->is_object()) continue;
      json& args = *args_read;
      json& content = *content_read;
      auto request = content.find("request");
      if (request == content.end() || !request->is_object()) continue;
      auto echo = request->find("playtest");
      // An empty echo would pass the comparison below without matching anything, so it is left
      // alone.
      if (echo == request->end() || !echo->is_object() || echo->empty() || !args.is_object()) continue;
      bool same = true;
      // The check runs one way: every echoed member must equal the call's argument, but the call
      // may have more. Arguments {"a":1,"b":2} with echo {"a":1} count as the same.
      for (auto it = echo->begin(); it != echo->end(); ++it) {
        auto theirs = args.find(it.key());
        if (theirs == args.end() || *theirs != it.value()) {
          same = false;
          break;
        }
      }
      if (!same) continue;
      (*request)["playtest"] = json{{"same_as_call", tool->call_id},
                                    {"note", "Exact request above; full request retained in task ledger."}};
      std::string shorter = content.dump();
      if (shorter.size() < tool->content.size()) {
        removed += tool->content.size() - shorter.size();
        tool->content = std::move(shorter);
      }
    }
  }
  // Replacing the memo drops texts this request did not use, so it does not grow over a long run.
  if (memo) *memo = std::move(next);
  return {std::move(items), removed};
}

json request_cache_policy(const std::vector<json>& messages) {
  return request_cache_policy(messages, json(messages).dump());
}

json request_cache_policy(const std::vector<json>& messages, std::string_view messages_text) {
  json controls = json::array();
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const json& message = messages[m];
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (std::size_t b = 0; b < content->size(); ++b) {
      const json& block = (*content)[b];
      if (block.is_object() && block.contains("cache_control"))
        controls.push_back(json{{"message", m}, {"block", b}, {"control", block["cache_control"]}});
    }
  }
  auto ephemeral = [](const json& c) {
    return c.is_object() && c.contains("type") && c["type"] == "ephemeral";
  };
  std::string ttl;
  if (controls.empty()) {
    ttl = "none";
  } else {
    // Both flags start true and each control can only clear them, which is why the empty list is
    // handled first. A missing or null ttl counts as "5m": one control without a ttl beside one of
    // "1h" clears both flags and gives "mixed_or_unknown".
    bool five = true, hour = true;
    for (const auto& entry : controls) {
      const json& c = entry["control"];
      const bool e = ephemeral(c);
      const json* t = c.is_object() && c.contains("ttl") ? &c["ttl"] : nullptr;
      if (!(e && (!t || t->is_null() || *t == "5m"))) five = false;
      if (!(e && t && *t == "1h")) hour = false;
    }
    ttl = five ? "5m" : hour ? "1h" : "mixed_or_unknown";
  }
  // The digest covers the text exactly as passed, so it matches the other overload's only if the
  // caller's text is byte for byte the same compact dump.
  return json{{"cache_controls", std::move(controls)},
              {"cache_ttl", ttl},
              {"messages_digest", util::digest_hex(messages_text)}};
}

}  // namespace tarn_engine::agent::efficiency

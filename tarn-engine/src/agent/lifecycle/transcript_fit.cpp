#include "tarn-engine/src/agent/lifecycle/transcript_fit.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "domain/json/record.hpp"
#include "tarn-engine/src/util/fit_texts.hpp"

namespace tarn_engine::agent {

namespace api = tarn_domain::api;

namespace {

// The texts of an item that hold what the model, its tools or the person wrote.
std::vector<std::string*> texts_of(api::ConversationItem& item) {
  std::vector<std::string*> out;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, api::UserItem>) {
          out.push_back(&v.text);
        } else if constexpr (std::is_same_v<T, api::AssistantItem>) {
          out.push_back(&v.text);
          for (auto& call : v.tool_calls) out.push_back(&call.arguments);
          if (v.reasoning) out.push_back(&v.reasoning->text);
        } else {
          out.push_back(&v.content);
        }
      },
      item);
  return out;
}

struct Sizes {
  std::size_t whole = 0;  // JSON bytes of the texts as they are
  std::size_t least = 0;  // the same once every one is cut to its note
};

Sizes sizes_of(const std::vector<std::string*>& texts) {
  Sizes s;
  for (const std::string* t : texts) {
    const std::size_t n = util::json_size(*t);
    s.whole += n;
    s.least += std::min(n, util::CUT_NOTE_BYTES);
  }
  return s;
}

}  // namespace

void fit_transcript(api::AgentTranscript& transcript, std::size_t budget) {
  const std::size_t whole = tarn_domain::json::to_text(transcript).size();
  if (whole <= budget) return;

  std::vector<std::vector<std::string*>> item_texts;
  std::vector<Sizes> item_sizes;
  for (auto& item : transcript.items) {
    item_texts.push_back(texts_of(item));
    item_sizes.push_back(sizes_of(item_texts.back()));
  }
  std::vector<std::string*> others;
  for (auto& check : transcript.checks) {
    others.push_back(&check.command);
    if (check.note) others.push_back(&*check.note);
  }
  for (auto& compaction : transcript.compactions) others.push_back(&compaction.summary);
  const Sizes other_sizes = sizes_of(others);

  std::size_t texts = other_sizes.whole, older_least = other_sizes.least;
  for (const Sizes& s : item_sizes) {
    texts += s.whole;
    older_least += s.least;
  }
  // What the texts may take beside everything else of the answer.
  const std::size_t rest = whole - texts;
  const std::size_t room = rest < budget ? budget - rest : 0;

  // The newest items stay whole while the older ones, cut to their notes,
  // would still fit beside them.
  std::size_t kept = 0, first_whole = item_sizes.size();
  while (first_whole > 0) {
    const Sizes& s = item_sizes[first_whole - 1];
    const std::size_t below = older_least - s.least;
    if (kept + s.whole + below > room) break;
    kept += s.whole;
    older_least = below;
    --first_whole;
  }
  std::vector<std::string*> cut = std::move(others);
  for (std::size_t i = 0; i < first_whole; ++i)
    cut.insert(cut.end(), item_texts[i].begin(), item_texts[i].end());
  util::fit_texts(cut, room > kept ? room - kept : 0);
}

}  // namespace tarn_engine::agent

// Web-search answers: the answer model's chat-completions response turned into
// the answer text and its cited sources, one per URL in order of first citation.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_engine::provider {

struct WebSource {
  std::string title;
  std::string url;
  std::string snippet;  // left out of the JSON when empty
};
TARN_JSON_RECORD(WebSource, TARN_FIELD(title), TARN_FIELD(url), TARN_FIELD(snippet).skip_empty());

struct WebAnswer {
  std::string answer;
  std::vector<WebSource> sources;
};
TARN_JSON_RECORD(WebAnswer, TARN_FIELD(answer), TARN_FIELD(sources));

// Never fails: missing or mistyped members give an empty answer or fewer sources.
WebAnswer web_answer(const nlohmann::json& response);

// The host of the search service's citation redirect links; with "https://"
// and "/" it makes the 40-byte redirector prefix.
inline constexpr std::string_view redirector_prefix = "https://vertexaisearch.cloud.google.com/";
static_assert(redirector_prefix.size() == 40);

bool is_redirector(std::string_view url);

}  // namespace tarn_engine::provider

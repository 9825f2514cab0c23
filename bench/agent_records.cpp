// Reading stored agent run records against nlohmann::json's parse of the same
// texts: 10,000 conversation items (the turn loop's and the transcript's read)
// and 1,000 context manifests. Our readers build the typed records; the peer
// only builds a generic tree. Run: build/bin/bench_agent_records
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "domain/api/context.hpp"
#include "domain/api/conversation.hpp"

namespace {

namespace api = tarn_domain::api;
namespace tj = tarn_domain::json;

// Draws n words with repetition, joined by single spaces; n of 0 gives an empty string. The
// quotes, newline, tab and accented letter make the stored JSON carry escapes and multi-byte text.
// Each draw advances rng, so reordering the calls changes the texts.
std::string words(std::mt19937_64& rng, int n) {
  static const char* const pool[] = {"the",    "file",  "reads",    "config",  "caf\u00e9", "\"quoted\"",
                                     "line\n", "tab\t", "function", "returns", "an",        "error",
                                     "when",   "the",   "path",     "is",      "empty"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += pool[rng() % std::size(pool)];
  }
  return out;
}

// A run's conversation as the item store writes it: user turns, answers with
// tool calls and reasoning, tool results of a few hundred bytes.
const std::vector<std::string>& items() {
  // Built on the first call and then kept, so both readers get the same texts; the fixed seed
  // repeats them from run to run.
  static const std::vector<std::string> texts = [] {
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    // A pass adds four items: a user turn, an answer and its two tool results. 2,500 passes give
    // exactly 10,000, so the resize below cuts nothing while a pass keeps this shape.
    for (int i = 0; out.size() < 10'000; ++i) {
      out.push_back(tj::to_text(api::ConversationItem{api::UserItem{words(rng, 40)}}));
      api::AssistantItem answer{words(rng, 60), {}, api::AgentReasoning{words(rng, 80), 1200, std::nullopt}};
      for (int c = 0; c < 2; ++c) {
        answer.tool_calls.push_back(
            {"call_" + std::to_string(i) + "_" + std::to_string(c), "read_file",
             R"({"path":"src/module_)" + std::to_string(i % 50) + R"(.rs","start_line":1})"});
      }
      out.push_back(tj::to_text(api::ConversationItem{std::move(answer)}));
      for (int c = 0; c < 2; ++c) {
        // The id is built as in the answer's tool call, so each result pairs with its call: pass
        // 73 gives call_73_0 and call_73_1, both reading src/module_23.rs.
        out.push_back(tj::to_text(api::ConversationItem{api::ToolItem{
            "call_" + std::to_string(i) + "_" + std::to_string(c), "read_file", true, words(rng, 120)}}));
      }
    }
    out.resize(10'000);
    return out;
  }();
  return texts;
}

// Manifests of 20 segments each, as the context selection stores them.
const std::vector<std::string>& manifests() {
  static const std::vector<std::string> texts = [] {
    std::mt19937_64 rng(11);
    std::vector<std::string> out;
    for (int i = 0; i < 1'000; ++i) {
      api::ContextManifest m{.tree_digest = std::string(64, 'a'),
                             .index_version = "42",
                             .budget_tokens = 24'000,
                             .estimated_tokens = 18'311,
                             .estimate_method = "bytes/4 + 20 per segment"};
      for (int s = 0; s < 20; ++s) {
        const auto start = static_cast<std::uint32_t>(rng() % 100'000);
        m.segments.push_back({.kind = s % 3 ? "symbol" : "file",
                              .path = "src/module_" + std::to_string(s) + ".rs",
                              .start_byte = start,
                              .end_byte = start + 900,
                              .start_line = start / 40,
                              .end_line = start / 40 + 22,
                              .label = "fn handle_request_" + std::to_string(s),
                              .source_digest = std::string(64, 'b'),
                              .detail_level = s % 4 ? "full" : "signature",
                              .inclusion_reason = "named in the request; imported by the entry point",
                              .estimated_tokens = 245,
                              .truncated = s % 5 == 0});
      }
      m.omitted = {"tests/fixtures/big.json", "target/"};
      m.map_lines = 120;
      out.push_back(tj::to_text(m));
    }
    return out;
  }();
  return texts;
}

std::int64_t total_bytes(const std::vector<std::string>& texts) {
  std::int64_t n = 0;
  for (const auto& t : texts) n += static_cast<std::int64_t>(t.size());
  return n;
}

template <class T>
void read_records(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto r = tj::from_text<T>(t);
      if (!r) state.SkipWithError("a stored record did not read");
      // Keeps the compiler from dropping a record that nothing reads. The record dies at the end
      // of each inner pass, so freeing it is timed too, as it is for the peer's tree.
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration reads each text once. The sum is taken after the loop, outside the timing.
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

void parse_nlohmann(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const auto& t : texts) {
      // Throws on malformed text, where the typed reader returns an error to test.
      auto v = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

// The texts are built while the argument is evaluated, before the timed loop starts.
void BM_items_tarn(benchmark::State& s) { read_records<api::ConversationItem>(s, items()); }
void BM_items_nlohmann(benchmark::State& s) { parse_nlohmann(s, items()); }
void BM_manifests_tarn(benchmark::State& s) { read_records<api::ContextManifest>(s, manifests()); }
void BM_manifests_nlohmann(benchmark::State& s) { parse_nlohmann(s, manifests()); }

// The milliseconds shown are for a whole pass: 10 ms over the 10,000 items is 1 µs an item.
BENCHMARK(BM_items_tarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_items_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_manifests_tarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_manifests_nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#define PCRE2_CODE_UNIT_WIDTH 8
#include "tarn-engine/src/text/pattern.hpp"

#include <pcre2.h>

#include <cctype>

namespace tarn_engine::text {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

PCRE2_SPTR ptr(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.data()); }

// One match from `at`; where the machine code's small stack runs out, the
// interpreter (whose frames live on the heap) answers instead.
int run(const pcre2_code* code, std::string_view subject, std::size_t at, std::uint32_t options,
        pcre2_match_data* md) {
  const int rc = pcre2_match(code, ptr(subject), subject.size(), at, options, md, nullptr);
  if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
  return pcre2_match(code, ptr(subject), subject.size(), at, options | PCRE2_NO_JIT, md, nullptr);
}

}  // namespace

std::optional<Pattern> Pattern::compile(std::string_view expression) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Invalid UTF in a subject then only fails to match there, instead of
  // refusing the whole subject.
  pcre2_code* code = pcre2_compile(ptr(expression), expression.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!code) return std::nullopt;
  // Machine code where the platform has it (matches are the same, several
  // times faster); the interpreter runs the pattern otherwise.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return Pattern(std::move(owned));
}

std::optional<std::vector<std::string_view>> Pattern::match_start(std::string_view subject) const {
  MatchData md(code_->code);
  const int rc = run(code_->code, subject, 0, PCRE2_ANCHORED, md.data);
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  const std::uint32_t groups = pcre2_get_ovector_count(md.data);
  std::vector<std::string_view> out;
  out.reserve(groups);
  for (std::uint32_t i = 0; i < groups; ++i) {
    if (ov[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc)
      out.emplace_back();
    else
      out.push_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  }
  return out;
}

bool Pattern::found(std::string_view subject) const {
  MatchData md(code_->code);
  return run(code_->code, subject, 0, 0, md.data) > 0;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view with) const {
  MatchData md(code_->code);
  std::string out;
  std::size_t at = 0;
  while (at <= subject.size()) {
    const int rc = run(code_->code, subject, at, 0, md.data);
    if (rc <= 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    out.append(subject.substr(at, ov[0] - at));
    out.append(with);
    at = ov[1];
    if (ov[1] == ov[0]) {
      // An empty match: keep the next character and go past it.
      if (at >= subject.size()) break;
      out.push_back(subject[at]);
      ++at;
    }
  }
  if (at < subject.size()) out.append(subject.substr(at));
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && u != ' ' && u != '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tarn_engine::text

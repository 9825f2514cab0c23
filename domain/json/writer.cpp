#include "domain/json/writer.hpp"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "domain/json/describe.hpp"
#include "domain/json/text_reader.hpp"
#include "domain/json/too_deep.hpp"

namespace tarn_domain::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// 0: written as is; otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto ESCAPES = make_escapes();

// Appends the escape of c, a byte that needs one.
void write_escape(std::string& out, unsigned char c) {
  const char e = ESCAPES[c];
  if (e != 'u') {
    const char pair[2] = {'\\', e};
    out.append(pair, 2);
    return;
  }
  const char six[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
  out.append(six, 6);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  // Room for the text unescaped and its quotes: most texts have nothing to
  // escape, and a long one (a file's contents) then grows the buffer once.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a block without a quote, a backslash or a
  // control byte is passed over whole; in one with some, each is escaped.
  {
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F), zero = _mm_setzero_si128();
    // A long text (a file's contents) is copied block by block as it is
    // scanned, up to the first block with a byte to escape: one pass over it
    // instead of a scan and then a copy. The room was reserved above.
    if (end - p >= 256) {
      const std::size_t at = out.size();
      out.resize_and_overwrite(at + s.size(), [&](char* buf, std::size_t) {
        char* dst = buf + at;
        while (end - p >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                            _mm_cmpeq_epi8(_mm_subs_epu8(v, control_max), zero));
          if (_mm_movemask_epi8(hits) != 0) break;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
          p += 16;
          dst += 16;
        }
        return static_cast<std::size_t>(dst - buf);
      });
      run = p;
    }
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // A control byte is one that saturates to zero when 0x1F is taken off.
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                        _mm_cmpeq_epi8(_mm_subs_epu8(v, control_max), zero));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask == 0) {
        p += 16;
        continue;
      }
      // Every hit in the block, in order.
      do {
        const char* hit = p + __builtin_ctz(mask);
        out.append(run, hit);
        write_escape(out, static_cast<unsigned char>(*hit));
        run = hit + 1;
        mask &= mask - 1;
      } while (mask != 0);
      p += 16;
    }
  }
#endif
  for (; p < end; ++p) {
    if (!ESCAPES[static_cast<unsigned char>(*p)]) continue;
    out.append(run, p);
    write_escape(out, static_cast<unsigned char>(*p));
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  out.append(json_float_text(v));
}

namespace {

void write_nested(std::string& out, const nlohmann::json& v, std::uint32_t depth);

}  // namespace

TooDeep::TooDeep()
    : std::runtime_error("a JSON value nested deeper than " + std::to_string(DEFAULT_MAX_DEPTH) + " levels") {
}

void write_value(std::string& out, const nlohmann::json& v) { write_nested(out, v, 0); }

namespace {

// `depth`: the containers around `v`.
void write_nested(std::string& out, const nlohmann::json& v, std::uint32_t depth) {
  if (v.is_structured() && depth >= DEFAULT_MAX_DEPTH) throw TooDeep();
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_unsigned:
      write_u64(out, v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      write_i64(out, v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      write_f64(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_nested(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // std::map keeps keys in ascending byte order already.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_nested(out, e, depth + 1);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append("null");
      return;
  }
}

}  // namespace

std::string write_value(const nlohmann::json& v) {
  std::string out;
  out.reserve(128);
  write_value(out, v);
  return out;
}

std::string canonical_text(const nlohmann::json& v) { return write_value(v); }

}  // namespace tarn_domain::json

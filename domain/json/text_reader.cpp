/*
 * Reads JSON text in place between begin_ and end_, with p_ as the one cursor that the methods
 * move. Each step returns false on failure and leaves message, line and column in err_, so a
 * caller stops at the first false. Strings come back as views into the input, or into the shared
 * scratch_ once an escape had to be decoded. Numbers come back as u64, i64 or double, whichever
 * holds the text. Objects and arrays are walked by asking for the next key or item, then closing
 * with end_map or end_seq; ignore_value passes over a whole value by the same grammar without
 * building it.
 */
#include "domain/json/text_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "domain/json/describe.hpp"
#include "domain/json/utf8.hpp"

namespace tarn_domain::json {

std::string_view syntax_text(Syntax s) {
  switch (s) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Reached only by a value that no case above names; with no default label, a compiler can warn
  // about a new Syntax entry that has no text.
  return "invalid JSON";
}

namespace {

// Bytes that end the fast scan of a string: the quote, the backslash and
// control characters.
constexpr std::array<bool, 256> make_escape_table() {
  // Bytes from 0x80 up stay false: the scan passes over them and their UTF-8 is checked later, on
  // the whole string.
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto ESCAPE = make_escape_table();

// Gives -1 for a byte that is no hex digit, which decode_hex turns into InvalidEscape.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// U+20AC, for example, takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, that is E2 82 AC.
// Surrogates must not get here, as they would be encoded like any other code point; parse_escape
// refuses or pairs them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `high` collects the bytes passed over, so that a caller can tell that no
// byte was above 0x7F without looking at them again.
inline const char* scan_plain(const char* p, const char* end, std::uint64_t& high) {
#if defined(__SSE2__)
  // Sixteen-byte blocks: long texts (a request's file contents) are
  // most of what a frame holds, and these loops are what reading them costs.
  {
    const __m128i slash = _mm_set1_epi8('\\'), flip = _mm_set1_epi8(0x02);
    const __m128i space = _mm_set1_epi8(0x20), zero = _mm_setzero_si128();
    __m128i seen = zero;
    // The quote (0x22) and the control bytes are the bytes that come to at
    // most 0x20 once bit 1 is flipped, and those saturate to zero when 0x20
    // is taken off: one test for both.
    const auto hits_of = [&](__m128i v) {
      // The quote gives 0x22^0x02 = 0x20, less 0x20 is 0: a hit. The space gives 0x22 and '!'
      // gives 0x23, which leave 2 and 3: no hit. Control bytes stay below 0x20 after the flip, so
      // the unsigned subtraction stops at 0.
      return _mm_or_si128(_mm_cmpeq_epi8(_mm_subs_epu8(_mm_xor_si128(v, flip), space), zero),
                          _mm_cmpeq_epi8(v, slash));
    };
    // Four blocks to a test while none holds a hit, then two: fewer
    // branches and less counting on a long text. The block with the hit is
    // left to the loop below.
    const auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    while (end - p >= 64) {
      const __m128i a = load(p), b = load(p + 16), c = load(p + 32), d = load(p + 48);
      if (_mm_movemask_epi8(
              _mm_or_si128(_mm_or_si128(hits_of(a), hits_of(b)), _mm_or_si128(hits_of(c), hits_of(d)))) != 0)
        break;
      // Added to `seen` only once the blocks are known to hold no hit; bytes behind a closing
      // quote belong to other tokens and must not cause a UTF-8 check here.
      seen = _mm_or_si128(seen, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
      p += 64;
    }
    // One test is enough: either fewer than 64 bytes are left, or a hit lies within the next 64.
    // If the first 32 are free of hits they are skipped, and the loop below has at most two blocks
    // to try before the one with the hit.
    if (end - p >= 32) {
      const __m128i a = load(p), b = load(p + 16);
      if (_mm_movemask_epi8(_mm_or_si128(hits_of(a), hits_of(b))) == 0) {
        seen = _mm_or_si128(seen, _mm_or_si128(a, b));
        p += 32;
      }
    }
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hits = hits_of(v);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask != 0) {
        // Only the bytes before the hit count as passed over.
        const unsigned before = (1u << __builtin_ctz(mask)) - 1;
        // With a hit at byte 5 the mask's lowest set bit is 0x20, so `before` is 0x1F and covers
        // bytes 0 to 4.
        if ((static_cast<unsigned>(_mm_movemask_epi8(v)) & before) != 0) high |= 0x80;
        if (_mm_movemask_epi8(seen) != 0) high |= 0x80;
        return p + __builtin_ctz(mask);
      }
      seen = _mm_or_si128(seen, v);
      p += 16;
    }
    // Fewer than 16 bytes are left now. What the blocks saw must go into `high` before the shorter
    // loops run, since those add to `high` directly.
    if (_mm_movemask_epi8(seen) != 0) high |= 0x80;
  }
#endif
  // Eight bytes at a time while none of them needs a look.
  while (end - p >= 8) {
    std::uint64_t w;
    // memcpy because p may have any alignment.
    std::memcpy(&w, p, 8);
    const std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t high_bits = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // A byte is "hit" when it is zero after the xor, or below 0x20.
    const std::uint64_t t = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
    // The test tells that some byte of the word is a hit, not which one. The word is left out of
    // `high`, and the byte loop below goes over it again to find the place.
    if (t & high_bits) break;
    high |= w;
    p += 8;
  }
  while (p < end && !ESCAPE[static_cast<unsigned char>(*p)]) high |= static_cast<unsigned char>(*p++);
  // Either the first quote, backslash or control byte, or `end` when there is none; callers
  // compare with the end before they read the byte.
  return p;
}

}  // namespace

bool TextReader::fail_at(Syntax s, std::size_t index) {
  const char* stop = begin_ + index;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < stop;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(stop - q));
    if (!nl) break;
    ++line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  err_.message = std::string(syntax_text(s));
  err_.line = line;
  err_.column = static_cast<std::size_t>(stop - line_start);
  return false;
}

// For an offending byte that was already taken: the offset behind it is that byte's column counted
// from 1. For a byte still waiting at p_, use fail_peek.
bool TextReader::fail(Syntax s) { return fail_at(s, offset()); }

// Reports as if the waiting byte had been taken, so the column is the same as fail gives after
// eating it. At the end of input there is no such byte, and the minimum keeps the index within the
// text.
bool TextReader::fail_peek(Syntax s) {
  const std::size_t len = static_cast<std::size_t>(end_ - begin_);
  return fail_at(s, std::min(len, offset() + 1));
}

// For errors about meaning rather than syntax. Line and column are zeroed here and the place is
// filled in by fix_position.
bool TextReader::fail_message(std::string message) {
  err_.message = std::move(message);
  err_.line = 0;
  err_.column = 0;
  return false;
}

// Gives an error without a place the current offset; one that has a place already keeps it.
// fail_at overwrites the message too, so the text is set aside and put back, and the Syntax value
// passed is of no account.
void TextReader::fix_position() {
  if (err_.positioned()) return;
  std::string message = std::move(err_.message);
  fail_at(Syntax::ExpectedSomeValue, offset());
  err_.message = std::move(message);
}

// Call with p_ on the first byte of the value, blanks already skipped. A scalar is read in full so
// that the message can quote it; if it is itself malformed, that syntax error is reported instead.
// An array or object is named only by its kind and not entered. The result is false on every path.
bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = found_null();
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = found_bool(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = found_bool(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = peek() != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      // `found` must be made from the one member that parse_number set, as `kind` tells.
      found = n.kind == Number::U64   ? found_unsigned(n.u)
              : n.kind == Number::I64 ? found_signed(n.i)
                                      : found_float(n.f);
      break;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      found = found_string(s);
      break;
    }
    case '[':
      found = found_seq();
      break;
    case '{':
      found = found_map();
      break;
    default:
      return fail_peek(Syntax::ExpectedSomeValue);
  }
  fail_message(invalid_type(found, expected));
  fix_position();
  return false;
}

// The first letter was eaten by the caller, so `rest` is "ull", "rue" or "alse". What follows the
// word is not looked at: in "nullx" the x is left for the next step to refuse.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return fail(Syntax::EofWhileParsingValue);
    const char c = *p_++;
    if (c != expected) return fail(Syntax::ExpectedSomeIdent);
  }
  return true;
}

bool TextReader::decode_hex(std::uint16_t& out) {
  if (end_ - p_ < 4) {
    // Moved to the end so that the error points there and not at the first digit of the cut-off
    // escape.
    p_ = end_;
    return fail(Syntax::EofWhileParsingString);
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(*p_++));
    if (v < 0) return fail(Syntax::InvalidEscape);
    // Four digits fill the 16 bits exactly, so nothing is lost: 00e9 goes 0, 0, 14, 14*16+9 = 233.
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  out = n;
  return true;
}

// Called with p_ just behind the backslash. It appends the decoded character to scratch_, so the
// caller must have put the text before the escape there first.
bool TextReader::parse_escape() {
  if (p_ == end_) return fail(Syntax::EofWhileParsingString);
  const char c = *p_++;
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u': {
      std::uint16_t n1;
      if (!decode_hex(n1)) return false;
      // A low surrogate can only be the second half of a pair, so it is refused when it comes
      // first.
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(Syntax::LoneLeadingSurrogateInHexEscape);
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        if (p_ == end_) return fail(Syntax::EofWhileParsingString);
        if (*p_ != '\\') {
          ++p_;
          return fail(Syntax::UnexpectedEndOfHexEscape);
        }
        ++p_;
        if (p_ == end_) return fail(Syntax::EofWhileParsingString);
        if (*p_ != 'u') {
          ++p_;
          return fail(Syntax::UnexpectedEndOfHexEscape);
        }
        ++p_;
        std::uint16_t n2;
        if (!decode_hex(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(Syntax::LoneLeadingSurrogateInHexEscape);
        // Each half carries ten bits. For D83D DE00 that is 0x3D<<10 = 0xF400, or 0x200 = 0xF600,
        // plus 0x10000 = 0x1F600. The largest pair gives 0x10FFFF, so the result always fits four
        // UTF-8 bytes.
        append_utf8(scratch_, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
      }
      append_utf8(scratch_, n1);
      return true;
    }
    default:
      return fail(Syntax::InvalidEscape);
  }
}

namespace {

#if defined(__SSE2__)
// The quotes, and the bytes that need a closer look (backslashes, control
// bytes and bytes above 0x7F, whose UTF-8 the general scan checks), of the
// sixteen bytes at p, one bit for each.
struct BlockMasks {
  // Bit i stands for byte i, so the lowest set bit is the earliest byte. A quote is not counted
  // among `others`.
  unsigned quotes, others;
};
inline BlockMasks block_masks(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Taking 0x1F off with saturation leaves zero for just the bytes 0x00 to 0x1F. Bytes above 0x7F
  // need no compare, as movemask on v itself picks their top bit.
  const __m128i other =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                   _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')))),
          static_cast<unsigned>(_mm_movemask_epi8(other) | _mm_movemask_epi8(v))};
}
#endif

}  // namespace

// Expects p_ behind the opening quote and leaves it behind the closing one. The view lasts as long
// as the input, or, if the string had an escape, until scratch_ is written again by the next such
// string.
bool TextReader::parse_string(std::string_view& out) {
#if defined(__SSE2__)
  // Most strings of a frame (keys, names, ids) end within 32 bytes with
  // nothing to escape or check: take those from one or two blocks, without
  // setting up the general scan.
  const std::ptrdiff_t left = end_ - p_;
  // A block is loaded only when all 16 bytes lie inside the input.
  if (left >= 16) {
    BlockMasks m = block_masks(p_);
    if (m.quotes == 0 && m.others == 0 && left >= 32) {
      const BlockMasks second = block_masks(p_ + 16);
      // The first block held neither a quote nor a byte to check, so its 16 low bits can stay
      // zero: a quote at byte 3 of the second block becomes bit 19, and n is 19.
      m = {second.quotes << 16, second.others << 16};
    }
    if (m.quotes != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(m.quotes));
      // Only bytes before the quote matter; a backslash or non-ASCII byte behind it is part of
      // what comes next.
      if ((m.others & ((1u << n) - 1)) == 0) {
        out = std::string_view(p_, n);
        p_ += n + 1;
        return true;
      }
    }
  }
#endif
  // p_ has not moved yet, so the general scan starts again from the string's first byte.
  return parse_string_general(out);
}

bool TextReader::parse_string_general(std::string_view& out) {
  const char* start = p_;
  bool copied = false;
  // Escapes add only well-formed UTF-8: the text needs a check only when a
  // byte taken as it is was above 0x7F.
  std::uint64_t high = 0;
  // `start` marks the run of plain bytes not yet copied. For ab\ncd the first pass puts "ab" and
  // the newline in scratch_ and moves `start` to c; the closing quote then appends "cd". Without
  // an escape nothing is copied.
  for (;;) {
    p_ = scan_plain(p_, end_, high);
    if (p_ == end_) return fail(Syntax::EofWhileParsingString);
    const char c = *p_;
    if (c == '"') {
      if (!copied) {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      } else {
        scratch_.append(start, p_);
        out = scratch_;
      }
      // Past the quote before the UTF-8 check, so that p_ and the error's column are behind the
      // whole string.
      ++p_;
      if ((high & 0x8080808080808080ULL) != 0 && !valid_utf8(out))
        return fail(Syntax::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        // Cleared at the first escape and not on entry, so a string without escapes leaves an
        // earlier view into scratch_ intact.
        scratch_.clear();
        copied = true;
      }
      scratch_.append(start, p_);
      ++p_;
      if (!parse_escape()) return false;
      start = p_;
      continue;
    }
    ++p_;
    return fail(Syntax::ControlCharacterWhileParsingString);
  }
}

bool TextReader::finish_float(bool positive, const char* start, Number& out) {
  // `start` is the first digit; the text is correctly rounded by from_chars.
  double v = 0;
  auto r = std::from_chars(start, p_, v);
  // from_chars reports too large and too small alike and leaves v unset, so strtod, which needs a
  // terminated copy, tells them apart: 1e400 becomes infinity and is refused below, 1e-400 becomes
  // zero and is kept.
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    v = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(v)) return fail(Syntax::NumberOutOfRange);
  out.kind = Number::F64;
  // The sign was eaten before `start`, so it is put on here; this also keeps -0.0 negative.
  out.f = positive ? v : -v;
  return true;
}

// `significand` serves only to tell zero from non-zero; the value itself is read again from the
// text at `start`.
bool TextReader::parse_exponent(bool positive, std::uint64_t significand, const char* start, Number& out) {
  ++p_;  // 'e' or 'E'
  bool positive_exp = true;
  if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
    positive_exp = *p_ == '+';
    ++p_;
  }
  if (p_ == end_) return fail(Syntax::EofWhileParsingValue);
  const char first = *p_++;
  if (first < '0' || first > '9') return fail(Syntax::InvalidNumber);
  std::int32_t exp = first - '0';
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
    const int digit = *p_++ - '0';
    // Tested before the multiplication so that exp cannot overflow: 214748364 followed by 8 would
    // pass 2147483647. From here the outcome is known without the digits: 1e9999999999 is refused,
    // while 0e9999999999 and 1e-9999999999 are zero.
    if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
      // An exponent beyond i32: infinity is refused, anything else is zero.
      if (significand != 0 && positive_exp) return fail(Syntax::NumberOutOfRange);
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      out.kind = Number::F64;
      out.f = positive ? 0.0 : -0.0;
      return true;
    }
    exp = exp * 10 + digit;
  }
  return finish_float(positive, start, out);
}

bool TextReader::parse_decimal(bool positive, std::uint64_t significand, const char* start, Number& out) {
  ++p_;  // '.'
  const char* digits = p_;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
    // From here on `significand` is only a flag for "not zero", so that 0.001 with a huge exponent
    // is not taken for zero.
    if (*p_ != '0') significand |= 1;
    ++p_;
  }
  // At least one digit must follow the point: "1." and "1.e5" are refused.
  if (p_ == digits) {
    if (p_ < end_) return fail_peek(Syntax::InvalidNumber);
    return fail_peek(Syntax::EofWhileParsingValue);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return parse_exponent(positive, significand, start, out);
  return finish_float(positive, start, out);
}

// The caller eats the minus sign and passes positive = false; p_ must be on the first digit.
bool TextReader::parse_number(bool positive, Number& out) {
  const char* start = p_;
  if (p_ == end_) return fail(Syntax::EofWhileParsingValue);
  const char first = *p_++;
  std::uint64_t significand = 0;
  bool long_integer = false;
  if (first == '0') {
    // A zero may not be followed by another digit, so 01 is an error and not 1.
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek(Syntax::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(*p_ - '0');
      // 18446744073709551615 still fits; with a last digit of 6 the test trips before the product
      // could wrap. `significand` then stays as it is, non-zero, which is all parse_exponent asks
      // of it.
      if (!long_integer && significand >= UINT64_MAX / 10 &&
          (significand > UINT64_MAX / 10 || digit > UINT64_MAX % 10)) {
        long_integer = true;  // too long for u64: read on as a float
      }
      if (!long_integer) significand = significand * 10 + digit;
      ++p_;
    }
  } else {
    return fail(Syntax::InvalidNumber);
  }
  // A fraction or exponent makes the number a float even when its value is whole, as in 1.0 or
  // 1e2.
  if (p_ < end_ && *p_ == '.') return parse_decimal(positive, significand, start, out);
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return parse_exponent(positive, significand, start, out);
  if (long_integer) return finish_float(positive, start, out);
  if (positive) {
    out.kind = Number::U64;
    out.u = significand;
    return true;
  }
  // Negated modulo 2^64: 5 becomes -5, and 2^63 becomes exactly i64's minimum, still negative.
  // Zero stays 0, and 2^63+1 wraps to a positive value; both are caught by the sign test and go
  // out as floats.
  const auto neg = static_cast<std::int64_t>(0 - significand);
  if (neg >= 0) {  // -0 and below i64::MIN are floats
    out.kind = Number::F64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::I64;
    out.i = neg;
  }
  return true;
}

bool TextReader::ignore_string() {
  std::uint64_t high = 0;
  for (;;) {
    p_ = scan_plain(p_, end_, high);
    if (p_ == end_) return fail(Syntax::EofWhileParsingString);
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return fail(Syntax::ControlCharacterWhileParsingString);
    ++p_;
    if (p_ == end_) return fail(Syntax::EofWhileParsingString);
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint16_t n;
        if (!decode_hex(n)) return false;
        break;
      }
      default:
        return fail(Syntax::InvalidEscape);
    }
  }
}

// Checks the grammar only and computes nothing, so size does not matter: 1e999 is passed over
// here, though parse_number refuses it. The caller has eaten any minus sign.
bool TextReader::ignore_number() {
  // '\0' stands for the end of input; being no digit, it falls through to InvalidNumber.
  const char first = p_ < end_ ? *p_ : '\0';
  if (p_ < end_) ++p_;
  if (first == '0') {
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek(Syntax::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return fail(Syntax::InvalidNumber);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return fail_peek(Syntax::InvalidNumber);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char d = p_ < end_ ? *p_ : '\0';
    if (p_ < end_) ++p_;
    if (d < '0' || d > '9') return fail(Syntax::InvalidNumber);
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  return true;
}

// Skips one value of any shape. Like serde_json, this walks with its own stack
// and applies no nesting limit: nothing is built, so depth costs nothing.
bool TextReader::ignore_value() {
  // `enclosing` is the bracket of the innermost open container and `frames` holds those outside
  // it. In [1,{"a":2}] the '[' is pushed when '{' opens; '}' brings it back, and ']' then finds
  // `frames` empty, which ends the value.
  std::string frames;
  char enclosing = 0;
  for (;;) {
    const int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1:
        return fail_peek(Syntax::EofWhileParsingValue);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_number()) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ignore_number()) return false;
        break;
      case '"':
        eat();
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        return fail_peek(Syntax::ExpectedSomeValue);
    }
    bool accept_comma;
    if (frame) {
      // Just opened: a closing bracket may follow at once, but a comma may not.
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      // A scalar outside any container is the whole value.
      return true;
    }
    for (;;) {
      const int d = skip_ws();
      if (d == ',' && accept_comma) {
        // After the comma a value or key has to follow; a closing bracket there is refused by the
        // next step, not taken as an end.
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        // closes this frame
      } else if (d != -1) {
        if (accept_comma) {
          return fail_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
        }
        // The first item of a new container: its byte is left for the key check below or the next
        // round.
        break;
      } else {
        return fail_peek(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
      }
      eat();
      if (frames.empty()) return true;
      frame = frames.back();
      frames.pop_back();
      // The container just closed was itself an item of the outer one, so the loop goes on there
      // and now accepts a comma or another closing bracket.
      accept_comma = true;
    }
    // In an object the key and colon come before each value; in an array the next round starts on
    // the value directly.
    if (frame == '{') {
      const int k = skip_ws();
      if (k == '"') {
        eat();
      } else if (k != -1) {
        return fail_peek(Syntax::KeyMustBeAString);
      } else {
        return fail_peek(Syntax::EofWhileParsingObject);
      }
      if (!ignore_string()) return false;
      const int colon = skip_ws();
      if (colon == ':') {
        eat();
      } else if (colon != -1) {
        return fail_peek(Syntax::ExpectedColon);
      } else {
        return fail_peek(Syntax::EofWhileParsingObject);
      }
    }
    enclosing = frame;
  }
}

// The caller starts with first = true and passes the same variable each time. With has = false the
// '}' is still unread, for end_map to take. `key` has the lifetime of a parse_string view.
bool TextReader::map_next_key_general(bool& first, bool& has, std::string_view& key) {
  int c = skip_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c == -1) {
    return fail_peek(Syntax::EofWhileParsingObject);
  } else if (first) {
    first = false;
  } else {
    return fail_peek(Syntax::ExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    eat();
    if (!parse_string(key)) return false;
    has = true;
    return true;
  }
  // An empty object returned above, so a '}' here can only follow a comma.
  if (c == '}') return fail_peek(Syntax::TrailingComma);
  if (c == -1) return fail_peek(Syntax::EofWhileParsingValue);
  return fail_peek(Syntax::KeyMustBeAString);
}

bool TextReader::object_colon_general() {
  const int c = skip_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c == -1) return fail_peek(Syntax::EofWhileParsingObject);
  return fail_peek(Syntax::ExpectedColon);
}

// Works like map_next_key_general: on has = true p_ is on the item's first byte, which the caller
// must read before asking again; on has = false the ']' is left for end_seq.
bool TextReader::seq_next(bool& first, bool& has) {
  int c = skip_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c == -1) {
    return fail_peek(Syntax::EofWhileParsingList);
  } else if (first) {
    first = false;
  } else {
    return fail_peek(Syntax::ExpectedListCommaOrEnd);
  }
  if (c == ']') return fail_peek(Syntax::TrailingComma);
  if (c == -1) return fail_peek(Syntax::EofWhileParsingValue);
  has = true;
  return true;
}

// Takes the '}' that map_next_key_general left. It also refuses an object whose reader stopped
// while members remained.
bool TextReader::end_map() {
  const int c = skip_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(Syntax::TrailingComma);
  if (c == -1) return fail_peek(Syntax::EofWhileParsingObject);
  return fail_peek(Syntax::TrailingCharacters);
}

bool TextReader::end_seq() {
  const int c = skip_ws();
  if (c == ']') {
    eat();
    return true;
  }
  // Reached when a reader took fewer items than the array has. Looking behind the comma tells the
  // cases apart: after one item, [1,] is a trailing comma and [1,2] has trailing characters.
  if (c == ',') {
    eat();
    if (skip_ws() == ']') return fail_peek(Syntax::TrailingComma);
    return fail_peek(Syntax::TrailingCharacters);
  }
  if (c == -1) return fail_peek(Syntax::EofWhileParsingList);
  return fail_peek(Syntax::TrailingCharacters);
}

// To be called after the outermost value: only blanks may follow it, so a second value in the same
// text is an error.
bool TextReader::end() {
  if (skip_ws() != -1) return fail_peek(Syntax::TrailingCharacters);
  return true;
}

}  // namespace tarn_domain::json

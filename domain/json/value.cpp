/*
 * Three recursive descents over a TextReader share one shape: skip whitespace, choose a branch by
 * the next byte, then recurse into elements and members. They differ in what they leave behind:
 * parse_value fills an nlohmann::json, parse_content fills a Content, and check_value leaves only
 * a yes or no. Failures travel up as false, with the error kept in the reader, which read_value
 * hands to its caller. The remaining functions convert between the two forms or name a value for
 * messages, and expand a Raw Content by running a new reader over its text.
 */
#include "domain/json/value.hpp"

#include "domain/json/describe.hpp"

namespace tarn_domain::json {

namespace {

// The kind tells which union member is live, so only that one may be read. The static type
// assigned also fixes the json type: uint64 gives number_unsigned, int64 number_integer and double
// number_float, which content_from_value and describe later switch on.
void set_number(nlohmann::json& out, const Number& n) {
  switch (n.kind) {
    case Number::U64:
      out = n.u;
      break;
    case Number::I64:
      out = n.i;
      break;
    case Number::F64:
      out = n.f;
      break;
  }
}

}  // namespace

// When this returns false, the error is in the reader and `out` may hold a half-built value, so
// callers must discard it. On success `out` is replaced whatever it held before, which reading a
// repeated key relies on.
bool parse_value(TextReader& r, nlohmann::json& out) {
  const int c = r.skip_ws();
  switch (c) {
    case -1:
      return r.fail_peek(Syntax::EofWhileParsingValue);
    case 'n':
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      r.eat();
      if (!r.parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      r.eat();
      if (!r.parse_ident("alse")) return false;
      out = false;
      return true;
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
      const bool positive = c != '-';
      // parse_number wants the sign gone but the first digit still unread. For -12 the '-' is
      // eaten here and the call starts at '1' with positive false; for 12 it starts at '1' with
      // positive true.
      if (!positive) r.eat();
      Number n;
      if (!r.parse_number(positive, n)) return false;
      set_number(out, n);
      return true;
    }
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      out = s;
      return true;
    }
    case '[': {
      // Entering before the bracket is eaten puts a depth failure at the bracket itself. With the
      // default limit of 127 the counter starts at 128: 127 nested containers bring it down to 1,
      // and the 128th brings it to 0 and fails.
      if (!r.enter()) return false;
      r.eat();
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      bool first = true, has = false;
      for (;;) {
        if (!r.seq_next(first, has)) return false;
        if (!has) break;
        // The new null element is filled in place. The recursive call touches only that element
        // and never `arr`, so the reference stays valid while it runs.
        if (!parse_value(r, arr.emplace_back())) return false;
      }
      // The depth is given back only on this path. After a failure inside the container the
      // counter stays lowered, so the reader can go on only from a Mark taken earlier, whose reset
      // restores place and depth together.
      r.leave();
      return r.end_seq();
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      bool first = true, has = false;
      // This view may point into the reader's scratch buffer and lasts only until the next string
      // is read. The member must therefore own its copy of the key before the value is parsed.
      std::string_view key;
      for (;;) {
        if (!r.map_next_key(first, has, key)) return false;
        if (!has) break;
        // The value is read straight into its member. The later of two equal
        // keys wins, as the value read over the earlier one's; a key greater
        // than all so far (the usual case for written-out maps) goes in at the
        // end without a search.
        auto member = obj.emplace_hint(obj.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                       std::forward_as_tuple());
        if (!r.object_colon() || !parse_value(r, member->second)) return false;
      }
      r.leave();
      return r.end_map();
    }
    default:
      return r.fail_peek(Syntax::ExpectedSomeValue);
  }
}

std::expected<nlohmann::json, ReadError> read_value(std::string_view text, std::uint32_t max_depth) {
  TextReader r(text, max_depth);
  nlohmann::json out;
  // end() runs only after a complete value, so the first failure is the one reported. For `1 x`
  // the value is read, then end() refuses the `x` and the 1 is dropped.
  if (!parse_value(r, out) || !r.end()) return std::unexpected(std::move(r.error()));
  return out;
}

// Expects a fresh Content: elements and members are appended to `out.seq` and `out.map` without
// clearing them. The kind can be set before the value is known to be good, so `out` means nothing
// when this returns false.
bool parse_content(TextReader& r, Content& out) {
  const int c = r.skip_ws();
  switch (c) {
    case -1:
      return r.fail_peek(Syntax::EofWhileParsingValue);
    case 'n':
      r.eat();
      out.kind = Content::Kind::Null;
      return r.parse_ident("ull");
    case 't':
      r.eat();
      out.kind = Content::Kind::Bool;
      out.b = true;
      return r.parse_ident("rue");
    case 'f':
      r.eat();
      out.kind = Content::Kind::Bool;
      out.b = false;
      return r.parse_ident("alse");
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
      const bool positive = c != '-';
      if (!positive) r.eat();
      Number n;
      if (!r.parse_number(positive, n)) return false;
      switch (n.kind) {
        case Number::U64:
          out.kind = Content::Kind::U64;
          out.u = n.u;
          break;
        case Number::I64:
          out.kind = Content::Kind::I64;
          out.i = n.i;
          break;
        case Number::F64:
          out.kind = Content::Kind::F64;
          out.f = n.f;
          break;
      }
      return true;
    }
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      out.kind = Content::Kind::String;
      out.str.assign(s);
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.eat();
      out.kind = Content::Kind::Seq;
      bool first = true, has = false;
      for (;;) {
        if (!r.seq_next(first, has)) return false;
        if (!has) break;
        if (!parse_content(r, out.seq.emplace_back())) return false;
      }
      r.leave();
      return r.end_seq();
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      out.kind = Content::Kind::Map;
      bool first = true, has = false;
      std::string_view key;
      for (;;) {
        if (!r.map_next_key(first, has, key)) return false;
        if (!has) break;
        // Appending keeps repeated keys and their order: {"a":1,"a":2} gives two entries, where
        // parse_value would keep only the second. The key is copied because reading the value may
        // overwrite the buffer it points into.
        auto& entry = out.map.emplace_back(std::string(key), Content{});
        if (!r.object_colon() || !parse_content(r, entry.second)) return false;
      }
      r.leave();
      return r.end_map();
    }
    default:
      return r.fail_peek(Syntax::ExpectedSomeValue);
  }
}

// Makes the same reader calls in the same order as parse_value and parse_content, so the three
// accept the same text and fail at the same place. A change to the grammar in one belongs in the
// others too, since Raw text is later parsed with the results ignored.
bool check_value(TextReader& r) {
  const int c = r.skip_ws();
  switch (c) {
    case -1:
      return r.fail_peek(Syntax::EofWhileParsingValue);
    case 'n':
      r.eat();
      return r.parse_ident("ull");
    case 't':
      r.eat();
      return r.parse_ident("rue");
    case 'f':
      r.eat();
      return r.parse_ident("alse");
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
      const bool positive = c != '-';
      if (!positive) r.eat();
      Number n;
      return r.parse_number(positive, n);
    }
    case '"': {
      r.eat();
      std::string_view s;
      return r.parse_string(s);
    }
    case '[': {
      if (!r.enter()) return false;
      r.eat();
      bool first = true, has = false;
      for (;;) {
        if (!r.seq_next(first, has)) return false;
        if (!has) break;
        if (!check_value(r)) return false;
      }
      r.leave();
      return r.end_seq();
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      bool first = true, has = false;
      std::string_view key;
      for (;;) {
        if (!r.map_next_key(first, has, key)) return false;
        if (!has) break;
        if (!r.object_colon() || !check_value(r)) return false;
      }
      r.leave();
      return r.end_map();
    }
    default:
      return r.fail_peek(Syntax::ExpectedSomeValue);
  }
}

// Raw holds bare pointers, so the text they point into must still be alive here. Only the
// outermost value is looked at: a Raw inside a Seq or Map is copied as Raw. Expanding a Raw yields
// no further Raw, because parse_content never produces that kind.
Content materialize(const Content& c) {
  if (c.kind != Content::Kind::Raw) return c;
  // The text was checked when it was buffered, so this cannot fail.
  TextReader r(std::string_view(c.raw_begin, static_cast<std::size_t>(c.raw_end - c.raw_begin)),
               UINT32_MAX - 1);
  Content out;
  parse_content(r, out);
  return out;
}

Content content_from_value(const nlohmann::json& v) {
  Content c;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      c.kind = Content::Kind::Bool;
      c.b = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      c.kind = Content::Kind::U64;
      c.u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A json integer can be stored as signed though it is not negative. Such a value becomes
      // U64, so I64 made here always means a negative number: a signed 5 gives U64 5, and -5 gives
      // I64 -5.
      if (i >= 0) {
        c.kind = Content::Kind::U64;
        c.u = static_cast<std::uint64_t>(i);
      } else {
        c.kind = Content::Kind::I64;
        c.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      c.kind = Content::Kind::F64;
      c.f = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      c.kind = Content::Kind::String;
      c.str = v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      c.kind = Content::Kind::Seq;
      c.seq.reserve(v.size());
      for (const auto& e : v) c.seq.push_back(content_from_value(e));
      break;
    case nlohmann::json::value_t::object:
      c.kind = Content::Kind::Map;
      c.map.reserve(v.size());
      // Members arrive in the json object's key order and without duplicates; the order they had
      // in a source text is already gone.
      for (const auto& [k, e] : v.items()) c.map.emplace_back(k, content_from_value(e));
      break;
    // Null lands here and keeps the default kind; so does a binary value, whose bytes are not
    // carried over.
    default:
      break;
  }
  return c;
}

nlohmann::json content_to_value(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Raw: {
      // Goes from text to json directly, without a Content in between. UINT32_MAX - 1 is the
      // largest limit the reader can take, as its constructor adds 1 and a larger one would wrap
      // to 0; in effect nesting is not limited again here.
      TextReader r(std::string_view(c.raw_begin, static_cast<std::size_t>(c.raw_end - c.raw_begin)),
                   UINT32_MAX - 1);
      nlohmann::json out;
      parse_value(r, out);
      return out;
    }
    case Content::Kind::Null:
      return nullptr;
    case Content::Kind::Bool:
      return c.b;
    case Content::Kind::U64:
      return c.u;
    case Content::Kind::I64:
      return c.i;
    case Content::Kind::F64:
      return c.f;
    case Content::Kind::String:
      return c.str;
    case Content::Kind::Seq: {
      nlohmann::json out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      arr.reserve(c.seq.size());
      for (const auto& e : c.seq) arr.push_back(content_to_value(e));
      return out;
    }
    case Content::Kind::Map: {
      nlohmann::json out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      // Later entries overwrite earlier ones, matching parse_value: entries a=1, a=2 become
      // {"a":2}. The end hint makes insertion cheap when keys come in ascending order and does not
      // affect the result otherwise.
      for (const auto& [k, e] : c.map) obj.insert_or_assign(obj.end(), k, content_to_value(e));
      return out;
    }
  }
  return nullptr;
}

std::string describe(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Raw:
      // Parses the whole raw text just to name it. The result is never Raw, so this recurses once.
      return describe(materialize(c));
    case Content::Kind::Null:
      return found_null();
    case Content::Kind::Bool:
      return found_bool(c.b);
    case Content::Kind::U64:
      return found_unsigned(c.u);
    case Content::Kind::I64:
      return found_signed(c.i);
    case Content::Kind::F64:
      return found_float(c.f);
    case Content::Kind::String:
      return found_string(c.str);
    case Content::Kind::Seq:
      return found_seq();
    case Content::Kind::Map:
      return found_map();
  }
  return found_null();
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return found_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return found_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A signed integer that is not negative is worded as unsigned, so a value gets the same
      // description here as it does after content_from_value.
      return i >= 0 ? found_unsigned(static_cast<std::uint64_t>(i)) : found_signed(i);
    }
    case nlohmann::json::value_t::number_float:
      return found_float(v.get<double>());
    case nlohmann::json::value_t::string:
      return found_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return found_seq();
    case nlohmann::json::value_t::object:
      return found_map();
    default:
      return found_null();
  }
}

}  // namespace tarn_domain::json

/*
 * Turns the text of two agents' configuration files into one kind of list, a Server for each MCP
 * server named there. The JSON side parses the whole document and picks members by type. The TOML
 * side walks the text once with Reader, whose reads move one shared position. codex_servers
 * remembers the last table header, joins it with each key into a full path and lets apply set the
 * matching field. When a key or value does not read, the loop skips to the end of the line and
 * goes on, so later entries still count.
 */
#include "tarn-engine/src/skills/other_agents/servers.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::other_agents {

namespace {

// The outermost value has depth 0, so a value at depth 9 is refused. This bounds the recursion of
// value() and the stack it uses.
constexpr int MAX_DEPTH = 8;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// Whether a White_Space code point starts at s[i], and where it ends.
bool space_at(std::string_view s, std::size_t i, std::size_t& next) {
  next = i;
  const auto c = tarn_domain::json::next_code_point(s, next);
  return c && util::unicode_space(*c);
}

}  // namespace

void Reader::skip_blank() {
  while (!at_end() && blank(peek())) advance();
}

void Reader::skip_space_and_comments() {
  while (!at_end()) {
    const char c = peek();
    if (blank(c) || c == '\n') {
      advance();
    } else if (c == '#') {
      while (!at_end() && peek() != '\n') advance();
    } else {
      break;
    }
  }
}

void Reader::skip_line() {
  while (!at_end() && peek() != '\n') advance();
}

// The caller stands on the opening quote. Three in a row open a multi-line string, which ends at
// the next three. Backslashes have a meaning just between double quotes: \n and \t become a
// newline and a tab, and any other escaped byte stands for itself, so \" does not close the
// string.
std::optional<std::string> Reader::string() {
  if (at_end()) return std::nullopt;
  const char quote = peek();
  const bool basic = quote == '"';
  const bool multi = text_.size() - pos_ >= 3 && text_[pos_ + 1] == quote && text_[pos_ + 2] == quote;
  pos_ += multi ? 3 : 1;
  std::string out;
  while (true) {
    if (at_end()) return std::nullopt;
    const char c = peek();
    if (multi) {
      if (text_.size() - pos_ >= 3 && c == quote && text_[pos_ + 1] == quote && text_[pos_ + 2] == quote) {
        pos_ += 3;
        break;
      }
    } else if (c == quote) {
      advance();
      break;
    } else if (c == '\n') {
      // Stops on the line break without passing it, so the caller's skip_line drops just this
      // line.
      return std::nullopt;
    }
    if (basic && c == '\\') {
      advance();
      if (at_end()) return std::nullopt;
      const char e = peek();
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      advance();
      continue;
    }
    out += c;
    advance();
  }
  if (!tarn_domain::json::valid_utf8(out)) return std::nullopt;
  return out;
}

// Reads a dotted key into its parts: a . "b.c" gives a and b.c, since a dot inside quotes does not
// split. An empty bare part, as in a..b, fails the whole key.
std::optional<std::vector<std::string>> Reader::key() {
  std::vector<std::string> parts;
  while (true) {
    skip_blank();
    if (at_end()) return std::nullopt;
    if (peek() == '"' || peek() == '\'') {
      auto part = string();
      if (!part) return std::nullopt;
      parts.push_back(std::move(*part));
    } else {
      const std::size_t start = pos_;
      while (!at_end() && bare_key_char(peek())) advance();
      if (pos_ == start) return std::nullopt;
      parts.emplace_back(text_.substr(start, pos_ - start));
    }
    const std::size_t after = pos_;
    skip_blank();
    if (!at_end() && peek() == '.') {
      advance();
      continue;
    }
    pos_ = after;
    return parts;
  }
}

std::optional<Toml> Reader::value(int depth) {
  if (depth > MAX_DEPTH) return std::nullopt;
  skip_blank();
  if (at_end()) return std::nullopt;
  const char c = peek();
  if (c == '"' || c == '\'') {
    auto s = string();
    if (!s) return std::nullopt;
    return Toml{std::move(*s)};
  }
  if (c == '[') {
    advance();
    TomlArray items;
    while (true) {
      skip_space_and_comments();
      if (at_end()) return std::nullopt;
      if (peek() == ']') {
        advance();
        return Toml{std::move(items)};
      }
      if (peek() == ',') {
        advance();
        continue;
      }
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
  }
  if (c == '{') {
    advance();
    TomlTable pairs;
    while (true) {
      skip_blank();
      // A line break between pairs fails an inline table, whereas an array may span lines and hold
      // comments.
      if (at_end() || peek() == '\n') return std::nullopt;
      if (peek() == '}') {
        advance();
        return Toml{std::move(pairs)};
      }
      if (peek() == ',') {
        advance();
        continue;
      }
      auto k = key();
      if (!k) return std::nullopt;
      skip_blank();
      if (at_end() || peek() != '=') return std::nullopt;
      advance();
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      std::string joined;
      for (std::size_t i = 0; i < k->size(); ++i) joined += (i ? "." : "") + (*k)[i];
      pairs.emplace_back(std::move(joined), std::move(*v));
    }
  }
  const std::size_t start = pos_;
  if (c != ']' && c != '}') {
    advance();
    while (!at_end()) {
      const char d = peek();
      if (d == '\n' || d == '#' || d == ',' || d == ']' || d == '}') break;
      advance();
    }
  }
  std::string_view bare = text_.substr(start, pos_ - start);
  while (!bare.empty() && (bare.front() == ' ' || (bare.front() >= '\t' && bare.front() <= '\r')))
    bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == ' ' || (bare.back() >= '\t' && bare.back() <= '\r')))
    bare.remove_suffix(1);
  if (bare == "true") return Toml{true};
  if (bare == "false") return Toml{false};
  // Numbers, dates and other bare words end here with no text kept, so apply finds no usable type
  // in them.
  return Toml{Toml::Other{}};
}

// "/usr/bin/node server.js" gives node: the first word, then the part after its last slash. A
// command of nothing but spaces comes back whole.
std::string program(std::string_view command) {
  std::size_t i = 0, next = 0;
  while (i < command.size() && space_at(command, i, next)) i = next;
  std::size_t end = i;
  while (end < command.size() && !space_at(command, end, next)) ++end;
  std::string_view word = command.substr(i, end - i);
  if (word.empty()) word = command;
  // The last path component, as a path library names it: trailing slashes
  // name none, so the word itself stands.
  std::string_view last = word;
  if (const auto slash = word.rfind('/'); slash != std::string_view::npos) last = word.substr(slash + 1);
  if (last.empty()) last = word;
  return tarn_domain::json::lossy_utf8(last);
}

// Text that does not parse, or has no mcpServers object, gives an empty list; the false argument
// makes nlohmann return a discarded value in place of throwing.
std::vector<Server> claude_servers(std::string_view text) {
  std::vector<Server> out;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  const auto it = doc.find("mcpServers");
  if (it == doc.end() || !it->is_object()) return out;
  // nlohmann keeps object keys in ascending byte order.
  for (const auto& [name, v] : it->items()) {
    if (out.size() >= MAX_SERVERS) break;
    Server s;
    s.name = name;
    // An entry that is not an object is still listed, with nothing but its name.
    if (v.is_object()) {
      if (auto c = v.find("command"); c != v.end() && c->is_string()) {
        s.command = c->get<std::string>();
        s.program = program(*s.command);
      }
      if (auto a = v.find("args"); a != v.end() && a->is_array())
        for (const auto& e : *a)
          if (e.is_string()) s.args.push_back(e.get<std::string>());
      const auto env = v.find("env");
      if (env != v.end() && env->is_object())
        for (const auto& [k, _] : env->items()) s.env_names.push_back(k);
      if (auto u = v.find("url"); u != v.end() && u->is_string()) s.url = u->get<std::string>();
      if (auto t = v.find("type"); t != v.end() && t->is_string() && t->get<std::string>() == "sse")
        s.transport = "sse";
      // A string counts even when empty, an object when it has at least one member.
      auto secret = [&](const char* key) {
        const auto f = v.find(key);
        return f != v.end() && (f->is_string() || (f->is_object() && !f->empty()));
      };
      s.has_secrets = secret("headers") || secret("env");
      if (auto d = v.find("disabled"); d != v.end() && d->is_boolean() && d->get<bool>()) s.disabled = true;
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace codex_servers_detail {

// Finds the server by name or appends it, so the list keeps the order of first mention. The answer
// is a position because push_back may move the elements and leave an earlier reference dangling.
std::size_t index(std::vector<Server>& servers, const std::string& name) {
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (servers[i].name == name) return i;
  servers.push_back(Server{.name = name});
  return servers.size() - 1;
}

// Sets one field from one key; an unknown key or a value of the wrong type changes nothing. A
// later args or non-empty env replaces the earlier list, and enabled is stored inverted: enabled =
// false gives disabled = true.
void apply(Server& s, const std::string& key, const Toml& value) {
  const auto* str = std::get_if<std::string>(&value.value);
  const auto* table = std::get_if<TomlTable>(&value.value);
  const auto* array = std::get_if<TomlArray>(&value.value);
  const auto* flag = std::get_if<bool>(&value.value);
  if (key == "url" && str) {
    s.url = *str;
  } else if (key == "env" && table) {
    if (table->empty()) return;
    s.has_secrets = true;
    s.env_names.clear();
    for (const auto& [k, _] : *table) s.env_names.push_back(k);
  } else if (key == "args" && array) {
    s.args.clear();
    for (const auto& e : *array)
      if (const auto* a = std::get_if<std::string>(&e.value)) s.args.push_back(*a);
  } else if (key == "command" && str) {
    s.command = *str;
    s.program = program(*str);
  } else if (key == "enabled" && flag) {
    s.disabled = !*flag;
  } else if (key == "bearer_token" || key == "bearer_token_env_var" ||
             ((key == "http_headers" || key == "env_http_headers") && table && !table->empty())) {
    s.has_secrets = true;
  }
}

}  // namespace codex_servers_detail

std::vector<Server> codex_servers(std::string_view text) {
  using namespace codex_servers_detail;
  std::vector<Server> servers;
  // The parts of the current header; empty at the top level.
  std::vector<std::string> table;
  bool ignoring = false;  // under a header that matches nothing
  Reader r(text);
  while (true) {
    r.skip_space_and_comments();
    if (r.at_end()) break;
    if (r.peek() == '[') {
      r.advance();
      const bool array = !r.at_end() && r.peek() == '[';
      if (array) r.advance();
      auto k = r.key();
      bool closed = false;
      if (k) {
        r.skip_blank();
        if (!r.at_end() && r.peek() == ']') {
          r.advance();
          closed = true;
          if (array) {
            closed = !r.at_end() && r.peek() == ']';
            if (closed) r.advance();
          }
        }
      }
      // Keys under a broken header or an array header must not be filed under the table before it,
      // so they are dropped until the next good header.
      if (!k || !closed || array) {
        ignoring = true;
        table.clear();
      } else {
        ignoring = false;
        table = std::move(*k);
        // The header alone lists the server, even when no key follows it.
        if (table.size() >= 2 && table[0] == "mcp_servers") index(servers, table[1]);
      }
      r.skip_line();
      continue;
    }
    auto k = r.key();
    if (!k) {
      r.skip_line();
      continue;
    }
    r.skip_blank();
    if (r.at_end() || r.peek() != '=') {
      r.skip_line();
      continue;
    }
    r.advance();
    auto v = r.value(0);
    if (!v) {
      r.skip_line();
      continue;
    }
    r.skip_line();
    // The value is read before it is dropped: that moves past a multi-line array or string, whose
    // inner lines would otherwise be taken for keys or headers.
    if (ignoring) continue;
    // Under [mcp_servers.docs], command = "npx" gives the path mcp_servers, docs, command: three
    // parts, so apply sets the command. Two parts need an inline table, as in docs = { command =
    // "npx" } under [mcp_servers]. Four parts come from a key under [mcp_servers.docs.env].
    std::vector<std::string> path = table;
    path.insert(path.end(), k->begin(), k->end());
    if (path.empty() || path[0] != "mcp_servers") continue;
    if (path.size() == 2) {
      if (const auto* pairs = std::get_if<TomlTable>(&v->value)) {
        Server& s = servers[index(servers, path[1])];
        for (const auto& [pk, pv] : *pairs) apply(s, pk, pv);
      }
    } else if (path.size() == 3) {
      apply(servers[index(servers, path[1])], path[2], *v);
    } else if (path.size() >= 4 &&
               (path[2] == "env" || path[2] == "http_headers" || path[2] == "env_http_headers")) {
      Server& s = servers[index(servers, path[1])];
      s.has_secrets = true;
      if (path[2] == "env" && path.size() == 4) s.env_names.push_back(path[3]);
    }
  }
  // Cutting at the end lets keys late in the file still reach the first 50 servers.
  if (servers.size() > MAX_SERVERS) servers.resize(MAX_SERVERS);
  return servers;
}

}  // namespace tarn_engine::other_agents

// The public page reader's pure rules: which addresses count as public, which
// hosts are written plainly enough to be connected to as checked, the address
// check's messages in rule order, HTML text extraction with its cut, and
// character references. Beside them, the pinned client's refusal to open a
// socket to an address it was not given.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/web/research_sources.hpp"
#include "tests/support/run.hpp"

namespace sources_test {
namespace {

namespace rs = tarn_engine::agent::research_sources;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Given for hosts that are names, including names with escapes, empty labels or credentials in
// front. Hosts that would be read as a number get the address message below instead.
const std::string NAME_REFUSED = "local/private source hostnames are not allowed";
const std::string ADDRESS_REFUSED = "local/private source addresses are not allowed";

// The host checked is the host curl connects to: it decodes percent escapes
// and reads numeric names as IPv4, so only the plain forms pass.
TEST(PlainHost, OnlyTheFormTheConnectionUsesPasses) {
  // `want` has two meanings and `ok` picks between them: the host as plain_host returns it, or the
  // exact refusal.
  struct Case {
    std::string url;
    std::string want;  // the host, or the message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://docs.example.com/", "docs.example.com", true},
      {"https://Docs.Example.COM/", "docs.example.com", true},
      {"https://docs.example.com./", "docs.example.com.", true},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example", true},
      {"https://1password.example.com/", "1password.example.com", true},
      {"https://x-y.example.com/", "x-y.example.com", true},
      {"https://a%2eb.example.com/", NAME_REFUSED, false},
      {"https://%6c%6fcalhost/", NAME_REFUSED, false},
      {"https://x.%6c%6fcalhost/", NAME_REFUSED, false},
      {"https://%41.example.com/", NAME_REFUSED, false},
      {"https://b%C3%BCcher.example/", NAME_REFUSED, false},
      {"https://docs.example.com%00/", NAME_REFUSED, false},
      {"https://docs.example.com../", NAME_REFUSED, false},
      {"https://a..example.com/", NAME_REFUSED, false},
      {"https://.example.com/", NAME_REFUSED, false},
      {"https://-a.example.com/", NAME_REFUSED, false},
      {"https://a-.example.com/", NAME_REFUSED, false},
      {"https://a_b.example.com/", NAME_REFUSED, false},
      {"https://" + std::string(64, 'a') + ".example.com/", NAME_REFUSED, false},
      {"https://user@docs.example.com/", NAME_REFUSED, false},
      {"https://:pw@docs.example.com/", NAME_REFUSED, false},
      {"https://127.1/", ADDRESS_REFUSED, false},
      {"https://0x7f.1/", ADDRESS_REFUSED, false},
      {"https://0177.0.0.1/", ADDRESS_REFUSED, false},
      {"https://2130706433/", ADDRESS_REFUSED, false},
      {"https://8.8.8.8./", ADDRESS_REFUSED, false},
      {"https://a.example.0x7f/", ADDRESS_REFUSED, false},
      // Boost.URL stops an IPv4 host at its fourth number and takes the rest
      // for a path; curl connects to the whole name.
      {"https://8.8.8.8.nip.example/x", ADDRESS_REFUSED, false},
      {"https://8.8.8.8x/", ADDRESS_REFUSED, false},
      {"https://8.8.8.8/", "8.8.8.8", true},
      {"https://127.0.0.1/", "127.0.0.1", true},  // plain; whether it is public is asked elsewhere
      {"https://[::1]/", "[::1]", true},
      {"https://[2600::ABCD]/", "[2600::abcd]", true},
      {"https://[2600:0:0::1]/", ADDRESS_REFUSED, false},
      {"https://[::ffff:7f00:1]/", ADDRESS_REFUSED, false},
      {"https://[v1.x]/", ADDRESS_REFUSED, false},
  };
  for (const auto& c : cases) {
    auto url = boost::urls::parse_uri(c.url);
    // Refused rows must parse as URLs as well, so that the refusal is known to come from
    // plain_host and not from the parser.
    ASSERT_TRUE(url) << c.url;
    auto got = rs::plain_host(*url);
    if (c.ok) {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when `got` does
      // hold a host, so reading *got here is valid.
      ASSERT_FALSE(got) << c.url << " gave " << *got;
      EXPECT_EQ(got.error(), c.want) << c.url;
    }
  }
}

// The checked list binds the connection itself: a name the pins do not cover
// for this port ("localhost", which curl looks up itself) reaches no socket.
TEST(PinnedClient, OpensNoSocketToAnAddressThatWasNotChecked) {
  // A real listener on loopback is what a stray connection would reach. It never accepts, because
  // the kernel finishes the handshake and queues the connection by itself, which is enough for the
  // poll at the end to notice it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port asks the kernel for any free one, so the test does not clash with other
  // programs. getsockname then reads back the port that was chosen.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Goes in as the size of the buffer and comes back as the size of the address written.
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));

  boost::asio::io_context io;
  const std::string text = "https://localhost:" + port + "/";
  const auto url = boost::urls::parse_uri(text).value();
  // The checked endpoint differs from the URL in both address and port, so nothing in the list
  // covers localhost on the listener's port.
  const std::vector<ip::tcp::endpoint> checked = {{ip::make_address("93.184.216.34"), 443}};
  auto client = rs::pinned_client(io.get_executor(), rs::WebProfile{}, url, checked, "test", 2s);
  ASSERT_TRUE(client) << client.error();
  tarn_engine::http::Request request;
  request.url = std::string(url.buffer());
  request.timeout = 2s;
  // The coroutine reaches `client` and `request` through the lambda object, a temporary that lives
  // until the end of this full expression. The coroutine must therefore finish inside run_to_end;
  // keeping it for later would leave it with a dangling closure.
  auto failure =
      tarn_test::run_to_end(io, [&]() -> boost::asio::awaitable<std::optional<tarn_engine::http::Error>> {
        auto sent = co_await client->send(std::move(request));
        // Turns success into an empty optional, so the assertion after the run fails if the
        // request was answered.
        if (sent) co_return std::nullopt;
        co_return sent.error();
      }());
  ASSERT_TRUE(failure) << "the request was answered";
  // Failure alone would prove little, since a listener that never speaks TLS makes an HTTPS
  // request fail too. The kind has to say that connecting was what failed.
  EXPECT_EQ(failure->kind, tarn_engine::http::ErrorKind::Connect) << failure->text;
  // The zero timeout makes poll return at once. That is enough because the request has already
  // ended, and a connection made on its behalf would be waiting in the queue. A result of 0 means
  // none is.
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the unchecked address";
  ::close(listener);
}

TEST(PublicAddresses, V4AndV6Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.2.3", false},          {"10.0.0.1", false},       {"100.64.0.1", false},
      {"100.127.255.255", false},  {"100.128.0.1", true},     {"127.0.0.1", false},
      {"169.254.1.1", false},      {"172.16.0.1", false},     {"172.31.255.255", false},
      {"172.32.0.1", true},        {"192.0.0.8", false},      {"192.0.2.5", false},
      {"192.88.99.1", false},      {"192.168.1.1", false},    {"198.18.0.1", false},
      {"198.19.255.255", false},   {"198.20.0.1", true},      {"198.51.100.7", false},
      {"203.0.113.9", false},      {"223.255.255.255", true}, {"224.0.0.1", false},
      {"255.255.255.255", false},  {"8.8.8.8", true},         {"93.184.216.34", true},
      {"2600::1", true},           {"2001:4860::8888", true}, {"::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", false}, {"fe80::1", false},
      {"fc00::1", false},          {"2001:db8::5", false},    {"2001:1ff::1", false},
      {"2001:200::1", true},       {"2002::1", false},        {"3fff:fff::1", false},
      {"3fff:1000::1", true},      {"4000::1", false},        {"ff02::1", false},
  };
  for (const auto& [text, public_] : cases)
    EXPECT_EQ(rs::public_address(ip::make_address(text)), public_) << text;
}

// One bad address refuses the whole list instead of being filtered out, so a name that resolves to
// a mix of public and private addresses is not used at all. An empty list is refused with the same
// message.
TEST(PublicAddresses, ResolvedListsAreCheckedWhole) {
  using ip::tcp;
  auto ep = [](const char* a) { return tcp::endpoint(ip::make_address(a), 443); };
  const std::string refused = "source DNS contains a local, private or special-use address";
  EXPECT_TRUE(rs::validate_addresses({ep("8.8.8.8"), ep("2600::1")}));
  EXPECT_EQ(rs::validate_addresses({}).error(), refused);
  EXPECT_EQ(rs::validate_addresses({ep("8.8.8.8"), ep("10.0.0.1")}).error(), refused);
  // Each of the 33 endpoints would pass by itself, so it is the count that is refused. Removing
  // one shows that 32 is the largest list accepted.
  std::vector<tcp::endpoint> many(33, ep("8.8.8.8"));
  EXPECT_EQ(rs::validate_addresses(many).error(), refused);
  many.pop_back();
  EXPECT_TRUE(rs::validate_addresses(many));
}

TEST(ValidateUrl, RulesInOrder) {
  const std::string port = "web_read accepts public HTTPS on port 443 without URL credentials";
  const std::string name = "local/private source hostnames are not allowed";
  const std::string addr = "local/private source addresses are not allowed";
  struct Case {
    std::string url;
    std::string want;  // the normalised URL, or the message
    bool ok;
  };
  // The long URL is 14 + 2,040 = 2,054 bytes, over the limit of 2,048. Accepted URLs come back
  // normalised: scheme and host in lower case, an explicit port 443 and the fragment removed, an
  // empty path made "/", the query and a final dot kept. A name without a dot, such as intranet,
  // is refused like the reserved endings. The last refused rows show that the plain-host rules
  // apply here too.
  const std::vector<Case> cases = {
      {"", "web_read needs an HTTPS URL of at most 2048 bytes", false},
      {"https://a.com/" + std::string(2040, 'x'), "web_read needs an HTTPS URL of at most 2048 bytes", false},
      {"/relative/path", "web_read needs an absolute public HTTPS URL", false},
      {"http://example.com/", port, false},
      {"https://example.com:8443/", port, false},
      {"https://user@example.com/", port, false},
      {"https://:pw@example.com/", port, false},
      {"https://example.com:443/a#frag", "https://example.com/a", true},
      {"HTTPS://Docs.Example.COM./x?q=1", "https://docs.example.com./x?q=1", true},
      {"https://example.com", "https://example.com/", true},
      {"https://intranet/", name, false},
      {"https://localhost/", name, false},
      {"https://a.localhost/", name, false},
      {"https://printer.local/", name, false},
      {"https://svc.internal/", name, false},
      {"https://x.test/", name, false},
      {"https://x.invalid/", name, false},
      {"https://abc.onion/", name, false},
      {"https://10.0.0.1/", addr, false},
      {"https://100.64.1.1/", addr, false},
      {"https://192.0.2.1/", addr, false},
      {"https://[::1]/", addr, false},
      {"https://[2001:db8::5]/", addr, false},
      {"https://[::ffff:127.0.0.1]/", addr, false},
      {"https://a%2eb.example.com/", name, false},
      {"https://x.%6c%6fcalhost/", name, false},
      {"https://127.1/", addr, false},
      {"https://0x7f.1/", addr, false},
      {"https://8.8.8.8.nip.example/x", addr, false},
      {"https://100.128.0.1/", "https://100.128.0.1/", true},
      {"https://[2600::1]/", "https://[2600::1]/", true},
  };
  for (const auto& c : cases) {
    auto got = rs::validate_url(c.url);
    if (c.ok) {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      // Compares the whole normalised text, so a leftover port or fragment would show up here.
      EXPECT_EQ(std::string(got->buffer()), c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.want) << c.url;
    }
  }
}

// A redirect target is first resolved against the page it came from and then has to pass the same
// rules as a URL given directly, so a public page cannot lead the reader to a private host.
TEST(ValidateUrl, RedirectsResolveAndAreCheckedAgain) {
  auto base = *rs::validate_url("https://docs.example.com/a/b");
  EXPECT_EQ(std::string(rs::redirected_url(base, "/c")->buffer()), "https://docs.example.com/c");
  // A relative target replaces the last path segment: "d" seen from /a/b becomes /a/d.
  EXPECT_EQ(std::string(rs::redirected_url(base, "d")->buffer()), "https://docs.example.com/a/d");
  EXPECT_EQ(std::string(rs::redirected_url(base, "https://other.example.org/")->buffer()),
            "https://other.example.org/");
  EXPECT_EQ(rs::redirected_url(base, "http://docs.example.com/").error(),
            "web_read accepts public HTTPS on port 443 without URL credentials");
  EXPECT_EQ(rs::redirected_url(base, "https://127.0.0.1/").error(),
            "local/private source addresses are not allowed");
  // A target that does not parse has its own message, unlike one that parses and then breaks a URL
  // rule.
  EXPECT_EQ(rs::redirected_url(base, "https://[bad").error(), "invalid source redirect");
  EXPECT_EQ(rs::redirected_url(base, "https://x.%6c%6fcalhost/").error(),
            "local/private source hostnames are not allowed");
  // With no scheme of its own the target takes https from the base, so it gets past the scheme
  // rule and is refused for its host.
  EXPECT_EQ(rs::redirected_url(base, "//127.1/").error(), "local/private source addresses are not allowed");
}

TEST(ReadSourceArgs, ParseTrimsAndChecks) {
  EXPECT_EQ(rs::ReadSourceArgs::parse(R"({"url": "  https://example.com/x  "})")->url,
            "https://example.com/x");
  // The URL rules run during parsing, and their message is passed on without the prefix used for
  // malformed arguments.
  EXPECT_EQ(rs::ReadSourceArgs::parse(R"({"url": "http://example.com/"})").error(),
            "web_read accepts public HTTPS on port 443 without URL credentials");
  // In turn: a missing url, an unknown key, a url of the wrong type, and text that is not JSON.
  // The prefix alone is compared, as the detail after it differs.
  for (const char* bad : {R"({})", R"({"url": "https://a.com/", "x": 1})", R"({"url": 1})", "nope"})
    EXPECT_TRUE(rs::ReadSourceArgs::parse(bad).error().starts_with("invalid web_read arguments: ")) << bad;
}

TEST(DecodeEntities, Table) {
  // What cannot be decoded stays exactly as written: surrogates such as D800, values above 10FFFF,
  // numbers too long to fit, names or an X in upper case, and references with no semicolon.
  // Decoding makes a single pass, so "&amp;lt;" becomes "&lt;" and not "<". The zero character
  // needs the explicit length 1, because a plain literal would end before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&lt;b&gt; &amp; &quot;q&quot; &apos;", "<b> & \"q\" '"},
      {"a&nbsp;b", "a b"},
      {"&#65;&#x42;&#x263a;", "AB\u263a"},
      {"&#0;", std::string("\0", 1)},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#12345678901;", "&#12345678901;"},
      {"&AMP; &#X41; &amp", "&AMP; &#X41; &amp"},
      {"&amp;lt;", "&lt;"},
      {"&unknown; &", "&unknown; &"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rs::decode_entities(in), want) << in;
}

TEST(Extract, HtmlAndTextTable) {
  struct Case {
    std::string body, type, title, text;
  };
  // The content type decides the treatment. HTML and XHTML lose their tags, and block elements and
  // br become line breaks; other text types keep their tags as text. Plain text still has its
  // spaces collapsed and its blank lines dropped. A title may contain tags and line breaks, which
  // are reduced to single spaces. When a page has an article or a main element, text outside the
  // chosen one is left out.
  const std::vector<Case> cases = {
      {"<html><head><TITLE> A  <b>bold</b>\n title &amp; co</TITLE><style>x{}</style></head>"
       "<body><nav>menu</nav><main><h1>Head</h1><p>One&nbsp;two</p><script>var s;</script><!-- note -->"
       "<div>Three<br>four</div></main><footer>f</footer></body></html>",
       "text/html", "A bold title & co", "Head\nOne two\nThree\nfour"},
      {"<p>only</p><svg><text>hidden</text></svg><noscript>no</noscript>", "application/xhtml+xml", "",
       "only"},
      {"  line one  \n\n\tline   two\n", "text/plain", "", "line one\nline two"},
      {"<p>kept as text</p>", "text/markdown", "", "<p>kept as text</p>"},
      {"<article>in article</article><main>second</main>", "text/html", "", "in article"},
  };
  for (const auto& c : cases) {
    auto got = rs::extract(c.body, c.type);
    EXPECT_EQ(got.title, c.title) << c.body;
    EXPECT_EQ(got.text, c.text) << c.body;
    EXPECT_FALSE(got.truncated);
  }
}

TEST(Extract, CutsByBytesThenByEscapedLengthAndTitleByCharacters) {
  // Letters cost one byte each whether escaped or not, so 30,000 of them meet the byte limit of
  // 20,480 first.
  auto letters = rs::extract(std::string(30'000, 'a'), "text/plain");
  EXPECT_EQ(letters.text.size(), 20'480u);
  EXPECT_TRUE(letters.truncated);
  // Each line break counts 2 once escaped: 13,000 one-letter lines stop at 24,576.
  std::string lines;
  // The byte limit alone would keep 10,240 of these two-byte lines. Each costs 3 once escaped,
  // 30,720 in total, so the second limit takes over and leaves 24,576 / 3 = 8,192 lines.
  for (int i = 0; i < 13'000; ++i) lines += "x\n";
  auto cut = rs::extract(lines, "text/plain");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text.size(), 16'384u);  // 8,192 letters (1 each) and 8,192 breaks (2 each)
  // Text of exactly the limit is whole and must not be marked as cut.
  auto exact = rs::extract(std::string(20'480, 'b'), "text/plain");
  EXPECT_FALSE(exact.truncated);
  std::string title = "<title>";
  // A two-byte character tells a limit in characters from one in bytes: 310 of them are cut to
  // 300, which is 600 bytes, where a limit of 300 bytes would leave 150.
  for (int i = 0; i < 310; ++i) title += "\u00e9";
  auto titled = rs::extract(title + "</title><p>x</p>", "text/html");
  EXPECT_EQ(titled.title.size(), 600u);  // 300 characters of two bytes
  // A page made up of nothing but script and style is not an error; it just yields no text.
  auto hidden = rs::extract("<script>all()</script><style>p{}</style>", "text/html");
  EXPECT_EQ(hidden.text, "");
}

}  // namespace
}  // namespace sources_test

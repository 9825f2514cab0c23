/*
 * Checks the parts of an egress grant from the bottom up: the MAC, the text encoding, the decision
 * on a host, and the signed form that joins them. The MAC is first compared with published values,
 * so the signing test can then use the same function to work out what it expects. The payload is
 * decoded with OpenSSL rather than with the code under test. Grant and sign_grant are tested
 * apart: the first normalises its hosts, the second carries them as given.
 */
#include "tarn-engine/src/sandbox/egress/grant.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace grant_test {
namespace {

using tarn_engine::sandbox::egress::base64url;
using tarn_engine::sandbox::egress::Grant;
using tarn_engine::sandbox::egress::hmac_sha256_hex;
using tarn_engine::sandbox::egress::REGISTRY_HOSTS;
using tarn_engine::sandbox::egress::sign_grant;

std::string bytes(std::size_t n, unsigned char b) { return std::string(n, static_cast<char>(b)); }

// The keys of 131 bytes exceed SHA-256's 64-byte block and so must be hashed before use; the
// shorter ones are used directly.
TEST(Hmac, Rfc4231Vectors) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  const struct {
    std::string key, data, mac;
  } cases[] = {
      {bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, 0xaa), bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac) << c.data;
}

TEST(Base64Url, UnpaddedUrlAlphabet) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  // These three bytes split into the six-bit values 62, 63, 62, 63, the two places where this
  // alphabet differs from plain base64, which would give "+/+/".
  EXPECT_EQ(base64url("\xfb\xff\xbf"), "-_-_");
}

// Names are trimmed, lose their brackets and become lower case; blank ones are dropped and repeats
// merge, so five entries leave two. A star is not kept as a host but sets any_host.
TEST(Grant, FormsItsHostSet) {
  Grant g({"  [Example.COM] ", "", "  ", "a.test", "A.TEST"}, false);
  EXPECT_EQ(g.hosts(), (std::unordered_set<std::string>{"example.com", "a.test"}));
  EXPECT_FALSE(g.any_host());
  Grant star({"*"}, false);
  EXPECT_TRUE(star.hosts().empty());
  EXPECT_TRUE(star.any_host());
}

// A listed host may be reached by CONNECT on port 443 or by plain HTTP, a registry by CONNECT on
// 443 alone, and a star allows any host and port. The asked host must match exactly: a subdomain
// is refused, and so is "A.test", because the grant lowers its own names but not the question.
TEST(Grant, DecidesAsATable) {
  const Grant none({}, false);
  const Grant hosts({"a.test", "::1"}, false);
  const Grant hosts_and_registries({"a.test"}, true);
  const Grant registries({}, true);
  const Grant any({"*", "a.test"}, false);
  const struct {
    const Grant* g;
    const char* host;
    const char* port;  // nullptr: plain HTTP
    bool allowed;
  } cases[] = {
      {&none, "a.test", "443", false},
      {&none, "a.test", nullptr, false},
      {&none, "registry.npmjs.org", "443", false},
      {&hosts, "a.test", "443", true},
      {&hosts, "a.test", "8443", false},
      {&hosts, "a.test", "80", false},
      {&hosts, "a.test", nullptr, true},
      {&hosts, "A.test", "443", false},
      {&hosts, "A.test", nullptr, false},
      {&hosts, "::1", "443", true},
      {&hosts, "b.test", nullptr, false},
      {&hosts, "registry.npmjs.org", "443", false},
      {&hosts_and_registries, "a.test", "80", false},
      {&hosts_and_registries, "pypi.org", "443", true},
      {&registries, "registry.npmjs.org", "443", true},
      {&registries, "registry.npmjs.org", "80", false},
      {&registries, "registry.npmjs.org", nullptr, false},
      {&registries, "sub.registry.npmjs.org", "443", false},
      {&registries, "Registry.npmjs.org", "443", false},
      {&any, "anything.test", "22", true},
      {&any, "anything.test", nullptr, true},
  };
  for (const auto& c : cases) {
    const bool got = c.port ? c.g->allows_connect(c.host, c.port) : c.g->allows_http(c.host);
    EXPECT_EQ(got, c.allowed) << c.host << " " << (c.port ? c.port : "http");
  }
  // Goes through the list itself, so a registry added later is covered too.
  for (const auto h : REGISTRY_HOSTS) EXPECT_TRUE(registries.allows_connect(h, "443")) << h;
}

// Restores the plain alphabet and the padding, then decodes. EVP_DecodeBlock counts padding as
// zero bytes, which are stripped at the end: "Zg" becomes "Zg==", decodes to "f" and two zeros,
// and leaves "f". Data that itself ends in zero bytes would lose them, but the JSON decoded here
// ends in a brace.
std::string unbase64url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

TEST(SignedGrant, PayloadAndMac) {
  const std::string key(64, 'k');
  // The second list shows that signing keeps capitals and the star as they are, and that a quote
  // inside a host is escaped so the payload still parses.
  for (const auto& hosts : {std::vector<std::string>{}, std::vector<std::string>{"A.test", "*", "q\"uote"}}) {
    const auto grant = sign_grant(key, "op_1", true, hosts, 1700000000);
    // The first colon is the separator, since neither the payload's alphabet nor the hex MAC
    // contains one.
    const auto colon = grant.find(':');
    ASSERT_NE(colon, std::string::npos);
    const auto payload = grant.substr(0, colon);
    // The MAC covers the encoded payload, not the JSON inside it, so it can be checked before
    // anything is decoded.
    EXPECT_EQ(grant.substr(colon + 1), hmac_sha256_hex(key, payload));
    EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const auto text = unbase64url(payload);
    // Exact key order and compact form.
    nlohmann::json expected = {{"h", hosts}, {"o", "op_1"}, {"r", true}, {"e", 1700000000}};
    // This comparison ignores the order of keys, so the order and the absence of spaces are
    // checked on the text itself.
    EXPECT_EQ(nlohmann::json::parse(text), expected);
    EXPECT_TRUE(text.starts_with("{\"h\":[")) << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
  }
  // With no hosts the list must still be written, as an empty array, and the keys keep their
  // order. The inner call just finds where the payload ends.
  EXPECT_TRUE(
      unbase64url(sign_grant(key, "x", false, {}, 5).substr(0, sign_grant(key, "x", false, {}, 5).find(':')))
          .starts_with("{\"h\":[],\"o\":\"x\",\"r\":false"));
}

}  // namespace
}  // namespace grant_test

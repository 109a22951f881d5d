#include "runtime/http/url.hpp"

#include <gtest/gtest.h>

#include "runtime/http/head.hpp"

namespace quorva::runtime::http {
namespace {

// With plain http allowed for tests, every connection must still end at a loopback address.
TEST(HttpUrl, LoopbackAddresses) {
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(url::is_loopback_address(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "0.0.0.0", "128.0.0.1", "::", "::ffff:10.0.0.1", "fe80::1", "localhost", ""})
    EXPECT_FALSE(url::is_loopback_address(ip)) << ip;
}

TEST(HttpUrl, LoopbackHostNames) {
  for (const char* host : {"localhost", "LOCALHOST", "[::1]", "::1", "127.0.0.1", "127.1.2.3"})
    EXPECT_TRUE(url::is_loopback_host(host)) << host;
  for (const char* host : {"", "0.0.0.0", "127.0.0", "127.0.0.1.example", "localhost.example", "127.0.0.256",
                           "0x7f.0.0.1", "2130706433", "[::2]"})
    EXPECT_FALSE(url::is_loopback_host(host)) << host;
}

// Query values (the hub's and the catalog's searches), hub path segments and file: URIs all go through here.
TEST(HttpUrl, PercentEncodeEscapesEveryByteButTheUnreservedAndTheKept) {
  struct Case {
    std::string in;
    std::string keep;
    std::string out;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b", "", "a%20b"},
      {"Highest Rated", "", "Highest%20Rated"},
      {"SD 1.5", "", "SD%201.5"},
      {"\xC3\xBC", "", "%C3%BC"},
      {"a/b?c=d&e#f%", "", "a%2Fb%3Fc%3Dd%26e%23f%25"},
      {"a+b/c?", "", "a%2Bb%2Fc%3F"},
      {std::string("\0\n", 2), "", "%00%0A"},
      {"", "", ""},
      {"", "/", ""},
      {"org/repo name/f?.gguf", "/", "org/repo%20name/f%3F.gguf"},
      {"/home/u/a b", "/", "/home/u/a%20b"},
      {"a%2Fb", "/", "a%252Fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::percent_encode(c.in, c.keep), c.out) << c.in << " keep " << c.keep;
}

TEST(HttpUrl, SplitGivesSchemeHostAndPath) {
  auto p = url::split("HTTPS://Example.org:8443/a/b.deb?x=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Example.org");
  EXPECT_EQ(p->path, "/a/b.deb");
  p = url::split("http://[::1]:9/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "[::1]");
  p = url::split("file:///etc/passwd");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "file");
  EXPECT_EQ(p->host, "");
  EXPECT_FALSE(url::split("not a url"));
  EXPECT_FALSE(url::split(""));
}

TEST(HttpHead, ContentRangeForms) {
  struct Case {
    const char* text;
    std::optional<ContentRange> parsed;
  } cases[] = {
      {"bytes 0-99/1000", ContentRange{false, 0, 99, 1000}},
      {"bytes 100-999/1000", ContentRange{false, 100, 999, 1000}},
      {"Bytes 5-5/*", ContentRange{false, 5, 5, std::nullopt}},
      {"bytes */1000", ContentRange{true, 0, 0, 1000}},
      {"bytes */*", std::nullopt},
      {"bytes 10-5/1000", std::nullopt},
      {"bytes 0-1000/1000", std::nullopt},
      {"bytes -5/1000", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"items 0-99/1000", std::nullopt},
      {"bytes 0-99/1x", std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentRange::parse(c.text), c.parsed) << c.text;
}

TEST(HttpHead, FieldLookupIgnoresCaseAndLengthMustBeANumber) {
  Head h{206, {{"content-length", "42"}, {"content-range", "bytes 8-49/50"}, {"x-a", "1"}, {"x-a", "2"}}};
  EXPECT_EQ(h.header("Content-Length"), "42");
  EXPECT_EQ(h.header("X-A"), "1");
  EXPECT_EQ(h.header("missing"), std::nullopt);
  EXPECT_EQ(h.content_length(), 42u);
  EXPECT_EQ(h.content_range(), (ContentRange{false, 8, 49, 50}));
  for (const char* bad : {"", "-1", "4 2", "0x10", "+5", "99999999999999999999"}) {
    Head b{200, {{"content-length", bad}}};
    EXPECT_EQ(b.content_length(), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorva::runtime::http

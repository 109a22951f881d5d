#include "runtime/http/client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/http/download.hpp"
#include "support/fake_sse_server.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"
#include "test_server.hpp"
#include "../coro_util.hpp"

namespace quorva::runtime::http {
namespace {

using Kind = Error::Kind;

// The time limits turn a hung server into a failed test instead of a blocked run. The switch is
// needed because HttpTestServer is reached over plain http.
Options loopback() {
  Options o;
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(20);
  o.allow_loopback_http = true;
  return o;
}

Request get(std::string url) { return Request{std::move(url), std::nullopt, {}}; }

// The rules every call shape shares, through short requests. `kind` empty: the call succeeds with `status`.
TEST(HttpRules, RedirectSchemeLoopbackAndCapRules) {
  testing::HttpTestServer server;
  const std::string unused = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/";
  struct Case {
    const char* label;
    std::string url;
    std::function<void(Options&)> tweak;
    std::optional<Kind> kind;
    // Compared only when `kind` is empty, so the 0 in failing rows is not looked at.
    long status = 200;
    // True as soon as the row's first request arrives, even if a later step is refused: the
    // redirect to a file URL fails, yet `/to` itself was asked for.
    bool reaches_server = true;
  } cases[] = {
      {"ten redirects are followed", server.url("/hop/10"), {}, std::nullopt},
      {"an eleventh is refused", server.url("/hop/11"), {}, Kind::refused},
      {"without following, the redirect is the answer", server.url("/hop/3"),
       [](Options& o) { o.follow_redirects = false; }, std::nullopt, 302},
      {"plain http needs the loopback switch", server.url("/bytes/3"),
       [](Options& o) { o.allow_loopback_http = false; }, Kind::refused, 0, false},
      {"plain http only to a loopback host", "http://example.invalid/x", {}, Kind::refused, 0, false},
      {"localhost counts as loopback", "http://localhost:" + std::to_string(server.port()) + "/bytes/3", {},
       std::nullopt},
      {"other schemes are refused", "file:///etc/passwd", {}, Kind::refused, 0, false},
      {"a redirect to a file URL is refused", server.url("/to?url=file:///etc/passwd"), {}, Kind::refused},
      // 0.0.0.0 reaches this machine's listeners, so only the address check stands in the way.
      {"a redirect to a non-loopback address is refused before connecting",
       server.url("/to?url=http://0.0.0.0:" + std::to_string(server.port()) + "/bytes/7"), {}, Kind::refused},
      {"plain http to a non-loopback address is refused", "http://0.0.0.0:" + std::to_string(server.port()) + "/",
       {}, Kind::refused, 0, false},
      {"a body at its cap is taken", server.url("/bytes/100"),
       [](Options& o) { o.max_body_bytes = 100; }, std::nullopt},
      {"an announced body over its cap is refused", server.url("/bytes/101"),
       [](Options& o) { o.max_body_bytes = 100; }, Kind::too_large},
      {"a chunked body over its cap is cut", server.url("/chunked/5000"),
       [](Options& o) { o.max_body_bytes = 100; }, Kind::too_large},
      {"an error status is still an answer", server.url("/status/503"), {}, std::nullopt, 503},
      {"nothing listening", unused, {}, Kind::connect, 0, false},
      {"not a URL", "::nonsense", {}, Kind::setup, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh options for each row keep one row's tweak, such as a 100 byte cap, out of the next.
    Options o = loopback();
    // Rows without a tweak hold an empty std::function, and calling one would throw.
    if (c.tweak) c.tweak(o);
    const auto before = server.seen().size();
    auto r = fetch(get(c.url), o);
    if (c.kind) {
      // A failed ASSERT leaves the whole test, not just this row, so error() is not read from a
      // result that holds a value.
      ASSERT_FALSE(r.has_value()) << r->status();
      EXPECT_EQ(r.error().kind, *c.kind) << r.error().text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->status(), c.status);
    }
    EXPECT_EQ(server.seen().size() > before, c.reaches_server);
  }
  // Eleven requests for the ten followed hops plus the answer, twelve for the refused chain.
  std::size_t hops = 0;
  for (const auto& s : server.seen()) hops += s.path.starts_with("/hop/") ? 1 : 0;
  // /hop/10 takes 11 requests, hops 10 down to 0. /hop/11 also takes 11, because its eleventh
  // redirect is refused before it is sent. /hop/3 without following adds 1, which makes 23.
  EXPECT_EQ(hops, 11u + 11u + 1u);
  for (const auto& s : server.seen()) EXPECT_NE(s.path, "/bytes/7");
}

TEST(HttpRules, ShortRequestsCarryTheirBodyHeadersAndNothingElse) {
  testing::HttpTestServer server;
  // One redirect makes two requests, so the header checks below cover the followed request too,
  // while body and head must be those of the final answer.
  auto r = fetch(get(server.url("/hop/1")), loopback());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->head.header("Content-Type"), "text/plain");
  EXPECT_EQ(r->head.content_length(), 7u);
  for (const auto& s : server.seen()) {
    EXPECT_FALSE(s.headers.contains("User-Agent")) << s.path;
    EXPECT_FALSE(s.headers.contains("Accept-Encoding")) << s.path;
  }
  Options o = loopback();
  o.user_agent = "QuorvaDesktop/test";
  ASSERT_TRUE(fetch(get(server.url("/bytes/1")), o).has_value());
  EXPECT_EQ(server.seen().back().headers.find("User-Agent")->second, "QuorvaDesktop/test");
}

TEST(HttpRules, ProxySettingsOfTheEnvironmentAreIgnored) {
  testing::HttpTestServer server;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  // The proxy address has no listener, so a client that took it from the environment would fail to
  // connect. The variables have to stay in scope until the fetch is done.
  testing::ScopedEnv a("http_proxy", proxy), b("HTTPS_PROXY", proxy), c("ALL_PROXY", proxy), d("NO_PROXY", "");
  auto r = fetch(get(server.url("/bytes/5")), loopback());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "xxxxx");
}

TEST(HttpRules, CredentialsStayWithTheFirstHost) {
  testing::FakeReleaseHost host;
  host.add_asset("/a.bin", {std::string(1000, 'z')});
  std::string got;
  DownloadHooks hooks;
  // Writes into `got` by reference, so `got` must outlive the download. Returning true lets the
  // transfer go on.
  hooks.on_chunk = [&](std::span<const char> c) {
    got.append(c.data(), c.size());
    return true;
  };
  auto r = download(DownloadRequest{host.base_url() + "/a.bin", {"Authorization: Bearer secret"}, std::nullopt},
                    loopback(), hooks);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(got, std::string(1000, 'z'));
  EXPECT_EQ(host.download_credentials(), 1);  // sent where it was meant for
  EXPECT_EQ(host.refused_credentials(), 0);   // and not carried along the redirect
  // Shows that the redirect to storage was really followed. Without it, zero refused credentials
  // could simply mean that storage was not asked.
  EXPECT_EQ(host.storage_requests().size(), 1u);
}

TEST(HttpRules, TlsIsVerifiedAndNeverStepsDownToPlainHttp) {
  testing::FakeReleaseHost tls({.tls = true});
  testing::HttpTestServer plain;
  tls.add_asset("/a.bin", {"secure bytes"});
  tls.set_redirect("/down", plain.url("/bytes/3"));
  struct Case {
    const char* label;
    std::string path;
    // When false, `ca_file` stays unset and the host's certificate has nothing to vouch for it, so
    // the call must end with a tls error.
    bool trust;
    bool loopback_http;
    std::optional<Kind> kind;
  } cases[] = {
      {"trusted certificate, redirect to https storage", "/a.bin", true, false, std::nullopt},
      {"unknown certificate", "/a.bin", false, false, Kind::tls},
      {"https to http refused", "/down", true, false, Kind::refused},
      {"https to http refused with loopback http allowed", "/down", true, true, Kind::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Options o = loopback();
    // Replaces the true set by loopback(). The last row turns it back on to show that permission
    // for loopback http does not extend to a redirect that started on https.
    o.allow_loopback_http = c.loopback_http;
    if (c.trust) o.ca_file = tls.ca_file();
    auto r = fetch(get(tls.base_url() + c.path), o);
    if (c.kind) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.kind) << r.error().text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->body, "secure bytes");
    }
  }
  // Both /down rows point at this server, so an empty record proves the step down was refused
  // before a request was sent, not after reading the answer.
  EXPECT_TRUE(plain.seen().empty());
}

TEST(HttpRules, AwaitableFormRunsOnTheBlockingPool) {
  testing::HttpTestServer server;
  // run_coro waits for the awaitable and returns its result, which is checked just like that of
  // the blocking fetch.
  auto r = testing::run_coro(fetch_async(get(server.url("/bytes/4")), loopback()));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "xxxx");
}

TEST(HttpRules, PostSendsTheBodyWithoutExpectContinue) {
  testing::FakeSseServer server;
  testing::SseScript s;
  s.status = 200;
  s.content_type = "application/json";
  s.chunks = {R"({"ok":true})"};
  server.script("/v1/x", s);
  // The body is 2,097,152 bytes. Some HTTP clients announce large posts with an Expect header and
  // wait for the server's go-ahead, so a short body would not put the check below to the test.
  Request req{"http://127.0.0.1:" + std::to_string(server.port()) + "/v1/x", std::string(2 << 20, 'q'),
              {"Content-Type: application/json"}};
  auto r = fetch(req, loopback());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, R"({"ok":true})");
  const auto seen = server.requests();
  // Must hold before seen[0] is read, and it also shows that the post was sent once, without a
  // retry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), std::size_t{2 << 20});
  EXPECT_FALSE(seen[0].headers.contains("Expect"));
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
}

}  // namespace
}  // namespace quorva::runtime::http

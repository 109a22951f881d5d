#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/http/release.hpp"
#include "runtime/http/client.hpp"
#include "storage/json.hpp"
#include "support/release_host.hpp"

namespace quorva::runtime::http {
namespace {

namespace json = storage::json;
using testing::FakeReleaseHost;
using Digest = FakeReleaseHost::Digest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kRepo = "leejet/stable-diffusion.cpp";

// Sets only the address and the plain http switch. The user agent is left at its default, which
// the header checks below rely on.
ReleaseApi api_of(const FakeReleaseHost& host) {
  ReleaseApi api;
  api.base = host.api_url();
  api.allow_loopback_http = true;
  return api;
}

TEST(GithubReleaseJson, ReadsTheAnswerAndLeavesOutNamelessAssets) {
  const auto r = json::from_text<GithubRelease>(
      R"({"url":"u","id":1,"tag_name":"master-1-abc","name":null,"draft":false,"assets":[)"
      R"({"name":null,"browser_download_url":"https://x.invalid/n","size":1},)"
      R"({"name":"a.zip","browser_download_url":"https://x.invalid/a","digest":null,"size":5,"id":2}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->tag_name, "master-1-abc");
  // The entry with a null name is dropped and the rest of the release survives, although a
  // GithubAsset read on its own refuses a null name.
  EXPECT_THAT(r->assets, ElementsAre(GithubAsset{"a.zip", "https://x.invalid/a", std::nullopt, 5}));

  // Leniency ends with the name: an asset that has a name but no download URL fails the whole
  // release.
  struct Case {
    const char* text;
    const char* error;
  } refusals[] = {
      {R"({"assets":[]})", "missing field `tag_name`"},
      {R"({"tag_name":"t"})", "missing field `assets`"},
      {R"({"tag_name":"t","assets":{}})", "expected a sequence"},
      {R"({"tag_name":"t","assets":[{"name":"a"}]})", "missing field `browser_download_url`"},
      {R"({"tag_name":null,"assets":[]})", "invalid type: null"},
  };
  for (const auto& c : refusals) {
    const auto bad = json::from_text<GithubRelease>(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_THAT(bad.error().message, HasSubstr(c.error)) << c.text;
  }
}

TEST(ReleaseLookup, TagAndLatestWithTheApiHeaders) {
  FakeReleaseHost host;
  host.add_asset("/dl/one.zip", {.body = "one"});
  host.add_asset("/dl/two.zip", {.body = "two"});
  // The second asset has no name, so a lookup of v1 must return one asset, not two.
  host.add_release(kRepo, "v1", {{"one.zip", "/dl/one.zip", Digest::right}, {std::nullopt, "/dl/two.zip"}});
  host.add_release(kRepo, "v2", {{"two.zip", "/dl/two.zip", Digest::null}});
  // Added last, so a lookup that simply took the newest entry would return v3-rc instead of v2.
  host.add_release(kRepo, "v3-rc", {{"two.zip", "/dl/two.zip", Digest::absent}}, /*prerelease=*/true);

  const auto tagged = lookup_release(api_of(host), "/repos/" + kRepo + "/releases/tags/v1");
  ASSERT_TRUE(tagged) << tagged.error().detail;
  EXPECT_EQ(tagged->tag_name, "v1");
  // sha256("one")
  EXPECT_THAT(tagged->assets,
              ElementsAre(GithubAsset{"one.zip", host.base_url() + "/dl/one.zip",
                                      "sha256:7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed", 3}));

  // A pre-release is never the latest.
  const auto latest = lookup_release(api_of(host), "/repos/" + kRepo + "/releases/latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->tag_name, "v2");
  // v2 was added with Digest::null, which must read as an empty optional and not as an error.
  EXPECT_EQ(latest->assets.at(0).digest, std::nullopt);

  // Two lookups and two entries, so each lookup made one API request.
  EXPECT_THAT(host.api_accepts(), ElementsAre("application/vnd.github+json", "application/vnd.github+json"));
  // The text comes from the default in ReleaseApi, so a change of version there has to be matched
  // here.
  EXPECT_THAT(host.api_user_agents(), ElementsAre("QuorvaDesktop/0.1.0-alpha.1", "QuorvaDesktop/0.1.0-alpha.1"));
}

TEST(ReleaseLookup, FollowsARenamedRepositoryOverTls) {
  FakeReleaseHost host({.tls = true});
  host.add_asset("/dl/a.zip", {.body = "a"});
  host.add_release("old/name", "v1", {{"a.zip", "/dl/a.zip"}});
  host.rename_repository("old/name", "new/name");
  ReleaseApi api;
  api.base = host.api_url();
  // The loopback switch stays off: with https and this certificate file the lookup needs no
  // exception.
  api.ca_file = host.ca_file();

  const auto r = lookup_release(api, "/repos/old/name/releases/tags/v1");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->assets.at(0).name, "a.zip");
  // The old name is answered with a redirect to a path by repository number, and the part after
  // the repository must be carried over unchanged.
  EXPECT_THAT(host.api_requests(), ElementsAre("/repos/old/name/releases/tags/v1", "/repositories/0/releases/tags/v1"));
}

TEST(ReleaseLookup, Failures) {
  FakeReleaseHost host;
  host.add_asset("/dl/a.zip", {.body = "a"});
  host.add_release(kRepo, "v1", {{"a.zip", "/dl/a.zip"}});
  const ReleaseApi api = api_of(host);

  // Unknown tag, unknown repository: 404, no rate limit.
  for (const std::string& path : {"/repos/" + kRepo + "/releases/tags/v9", std::string("/repos/no/such/releases/latest")}) {
    const auto r = lookup_release(api, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ReleaseLookupError::Kind::status);
    EXPECT_EQ(r.error().status, 404);
    // A plain 404 must leave this empty, or a caller would wait for a reset that has nothing to do
    // with the missing release.
    EXPECT_EQ(r.error().rate_limited_until, std::nullopt);
  }

  // The budget is used up: 403, then the 429 form, both with the reset time.
  for (int status : {403, 429}) {
    host.set_rate_limit(2, status, 2'000'000'000);
    const auto r = lookup_release(api, "/repos/" + kRepo + "/releases/tags/v1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, status);
    // The reset value is read as seconds since the Unix epoch, not as a delay from now.
    EXPECT_EQ(r.error().rate_limited_until, std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000)));
  }
  // The host is shared by the rest of the test, so the limit must be lifted first. The lookup that
  // follows proves the earlier failures came from the limit alone.
  host.reset_rate_limit();
  EXPECT_TRUE(lookup_release(api, "/repos/" + kRepo + "/releases/tags/v1"));

  // Not a release, and too large an answer.
  ReleaseApi bad = api;
  bad.base = host.base_url();  // the download host answers its own 404 text, not the API's
  const auto not_api = lookup_release(bad, "/repos/" + kRepo + "/releases/latest");
  ASSERT_FALSE(not_api);
  // The kind is status although the body is no release either, so the status is judged before the
  // body is parsed.
  EXPECT_EQ(not_api.error().kind, ReleaseLookupError::Kind::status);

  host.set_answer("/x/ok", 200, R"({"tag_name":1,"assets":[]})");
  // The filler is 5 << 20, or 5,242,880 bytes, in an otherwise valid release, so size is the one
  // thing that can make this lookup fail.
  host.set_answer("/x/big", 200, R"({"tag_name":"t","assets":[],"body":")" + std::string(5 << 20, 'x') + R"("})");
  // Base and path are simply joined: "/x" and "/ok" reach the answer set for "/x/ok".
  bad.base = host.base_url() + "/x";
  const auto unreadable = lookup_release(bad, "/ok");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ReleaseLookupError::Kind::unreadable);
  const auto big = lookup_release(bad, "/big");
  ASSERT_FALSE(big);
  // An answer over the size cap counts as transport, since it is given up while being received and
  // does not get as far as parsing.
  EXPECT_EQ(big.error().kind, ReleaseLookupError::Kind::transport);

  // Plain http outside tests is refused before any request.
  ReleaseApi strict = api;
  strict.allow_loopback_http = false;
  const auto refused = lookup_release(strict, "/repos/" + kRepo + "/releases/tags/v1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReleaseLookupError::Kind::transport);
}

TEST(ReleaseLookup, TheHostRefusesARequestWithoutUserAgent) {
  // The stand-in behaves as the real API: a client that forgets the header gets 403 without rate-limit fields.
  FakeReleaseHost host;
  // Goes around lookup_release, which would add the header. With no user_agent in the options,
  // fetch sends none.
  const auto answer = [&] {
    runtime::http::Request req;
    req.url = host.api_url() + "/repos/o/r/releases/latest";
    runtime::http::Options options;
    options.allow_loopback_http = true;
    return runtime::http::fetch(req, options);
  }();
  // fetch treats an error status as an answer, so the 403 arrives as a value, not as an error.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 403);
  EXPECT_EQ(answer->head.header("x-ratelimit-remaining"), std::nullopt);
  EXPECT_THAT(answer->body, HasSubstr("User-Agent"));
}

}  // namespace
}  // namespace quorva::runtime::http

/*
 * Checks how a Civitai search query becomes a request and how the answer becomes hits or a
 * failure. A model number or model page address leads to a direct lookup, other text goes to the
 * search index, and a blank query browses the REST listing. Some tests drive the whole search
 * coroutine against a FakeCivitai, then read the requests it recorded and the captured log lines;
 * others call the URL, body, JSON and thumbnail helpers directly. The fake keeps its requests and
 * its set troubles for as long as it lives, so tests compare request counts before and after a
 * call, and clear the log before reading a message they have already provoked.
 */
#include "civitai/catalog.hpp"

#include <gtest/gtest.h>

#include "runtime/http/client.hpp"
#include "support/fake_civitai.hpp"
#include "support/ports.hpp"
#include "support/log_capture.hpp"
#include "../runtime/coro_util.hpp"

namespace quorva::civitai::catalog {
namespace {

using asset::CivitaiType;
using testing::FakeCivitai;
using testing::run_coro;

// Drives the search coroutine to its end and hands back its result, with the endpoints pointed at
// the fake so that requests land where the test can read them. The defaults stand for a plain
// search: no type or base filter, no sort, limit 20.
std::expected<std::vector<asset::CivitaiSearchHit>, client::Failure> run_search(
    const FakeCivitai& fake, std::string query, std::vector<CivitaiType> types = {},
    std::vector<std::string> bases = {}, std::optional<std::string> sort = std::nullopt, std::uint32_t limit = 20) {
  return run_coro(search(std::move(query), std::move(types), std::move(bases), std::move(sort), limit, fake.endpoints()));
}

// Expected ids cover bare numbers and addresses. Zero is no id in either form, and
// 18446744073709551615 is the largest 64-bit value, so one more must give nothing instead of
// wrapping to 0. In "/models/abc models/5" the first place a marker matches decides, so the later
// 5 is not tried.
TEST(CivitaiSearchRoutes, ModelIdsFromQueries) {
  struct Case {
    const char* query;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {" 4201 ", 4201},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"https://civitai.com/models/4201/some-name?modelVersionId=5001", 4201},
      {"HTTPS://CIVITAI.COM/MODELS/4201/SOME-NAME", 4201},
      {"see models/77 please", 77},
      {"/models/abc", std::nullopt},
      {"/models/abc models/5", std::nullopt},
      {"civitai.com/models/0 /models/12", std::nullopt},  // each marker finds the 0 first
      {"www.civitai.com/models/31?x=2", 31},
      {"https://civitai.com/models/", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"glow", std::nullopt},
  };
  // The query is streamed into the failure text because the cases share one assertion and would
  // otherwise be hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(extract_model_id_from_query(c.query), c.id) << c.query;
}

// Whole strings are compared, so parameter order is part of the contract: period, sort, limit,
// types, base models, then the query.
TEST(CivitaiSearchRoutes, TheBrowseUrlByteForByte) {
  const std::vector<CivitaiType> types{CivitaiType::Checkpoint, CivitaiType::Lora};
  // Covers trimming and dropping in one list: the padded name must come out as SDXL%201.0, and the
  // empty entry must add no baseModels parameter.
  const std::vector<std::string> bases{"  SDXL 1.0 ", ""};
  EXPECT_EQ(build_models_search_url("https://civitai.com/api/v1", "", types, 20, bases, "likes"),
            "https://civitai.com/api/v1/models?period=AllTime&sort=Most%20Liked&limit=20&types=Checkpoint&types=LORA"
            "&baseModels=SDXL%201.0");
  EXPECT_EQ(build_models_search_url("B", "", {}, 20, {}, std::nullopt), "B/models?period=AllTime&sort=Highest%20Rated&limit=20");
  // Sort names match by exact case: "likes" gives Most Liked above, while "Likes" is unknown and
  // falls back to Highest Rated, the same as no sort. The space in the query is sent as %20, not
  // as a plus sign.
  EXPECT_EQ(build_models_search_url("B", "a b", {}, 5, {}, "Likes"),
            "B/models?period=AllTime&sort=Highest%20Rated&limit=5&query=a%20b");
  EXPECT_EQ(build_models_search_url("B", "", {}, 5, {}, "last_modified"), "B/models?period=AllTime&sort=Newest&limit=5");
  EXPECT_EQ(build_models_search_url("B", "", {}, 5, {}, "downloads"),
            "B/models?period=AllTime&sort=Most%20Downloaded&limit=5");
}

TEST(CivitaiSearchRoutes, OneRequestPerSearchAndNoneForARefusedQuery) {
  FakeCivitai fake;
  testing::LogCapture logs;
  // Refused inputs are one byte over the 128-byte limit, a tab inside the text, the DEL byte, and
  // a two-byte UTF-8 control character. The last literal is split in two because a hex escape
  // takes as many hex digits as follow, and "b" is one.
  for (const std::string& refused : {std::string(129, 'a'), std::string("a\tb"), std::string("a\x7f"),
                                    std::string("a\xC2\x9F" "b")}) {
    auto r = run_search(fake, refused);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CivitaiError::InvalidInput);
  }
  // A refused query must stop before it has any effect: nothing is sent, and nothing is logged
  // either.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(logs.records().empty());

  struct Case {
    const char* label;
    std::string query;
    std::string path;
  } cases[] = {
      {"128 bytes go to the index", std::string(128, 'a'), "/multi-search"},
      {"a tab at the ends is trimmed", "\tglow\t", "/multi-search"},
      {"a model number", " 827184 ", "/api/v1/models/827184"},
      {"a page address", "https://civitai.com/models/4201/glow", "/api/v1/models/4201"},
      {"blank browses", "   ", "/api/v1/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taking the count first lets the check below prove that this search sent exactly one request,
    // which also makes the last recorded request the one that belongs to this case.
    const auto before = fake.requests().size();
    auto r = run_search(fake, c.query);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(fake.requests().size(), before + 1);
    EXPECT_EQ(fake.requests().back().path, c.path);
  }
  // The last request comes from the blank case, so this shows that whitespace is left out of the
  // URL and not sent as an empty query. It depends on the blank case staying last in the table.
  EXPECT_FALSE(fake.requests().back().params.contains("query"));
  // Just the first case is 128 bytes long, so this value cannot come from a later search. Keep
  // that case first if the table changes.
  EXPECT_EQ(logs.field_of("civitai search", "query_len"), "128");
}

TEST(CivitaiSearchRoutes, TheDirectRoute) {
  FakeCivitai fake;
  testing::LogCapture logs;
  auto one = run_search(fake, "https://civitai.com/models/827184");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  const auto& hit = (*one)[0];
  EXPECT_EQ(hit.id, FakeCivitai::kCheckpointModel);
  EXPECT_EQ(hit.type, "Checkpoint");
  EXPECT_EQ(hit.creator, "WAI0731");
  EXPECT_EQ(hit.downloads, 512034u);
  EXPECT_FLOAT_EQ(*hit.rating, 4.8f);
  EXPECT_EQ(hit.nsfw_level, 31u);
  EXPECT_EQ(hit.primary_thumb_url,
            "https://image.civitai.com/xG1nkqKTMzGDvpLrqFT7WA/0b1c2d3e-101/width=450/101.jpeg");
  EXPECT_TRUE(logs.has("civitai search direct model lookup"));
  EXPECT_EQ(logs.field_of("civitai search returned", "direct"), "true");

  // The type filter also applies to a model named directly. This one is a Checkpoint, so asking
  // for Lora gives a successful empty list, not NotFound.
  auto excluded = run_search(fake, "https://civitai.com/models/827184", {CivitaiType::Lora});
  ASSERT_TRUE(excluded.has_value());
  EXPECT_TRUE(excluded->empty());
  // With Lora among the wanted types, model 4201 passes the filter. It also covers sparse data: a
  // missing creator and rating stay unset, while missing downloads read as 0.
  auto lora = run_search(fake, "4201", {CivitaiType::Checkpoint, CivitaiType::Lora});
  ASSERT_TRUE(lora.has_value());
  ASSERT_EQ(lora->size(), 1u);
  EXPECT_FALSE((*lora)[0].creator.has_value());
  EXPECT_FALSE((*lora)[0].rating.has_value());
  EXPECT_EQ((*lora)[0].downloads, 0u);

  // No fallback: an unknown model is NotFound, and the index is not asked.
  const auto before = fake.requests().size();
  auto missing = run_search(fake, "12345");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CivitaiError::NotFound);
  EXPECT_EQ(fake.requests().size(), before + 1);

  // A kind the program does not install is excluded by any type list.
  asset::RawModelDetails other;
  other.type = "TextualInversion";
  // Type lists hold CivitaiType values, so a kind that parse turns down can equal no entry in one.
  EXPECT_FALSE(asset::CivitaiType::parse(other.type).has_value());
}

TEST(CivitaiSearchRoutes, TheBrowseRoute) {
  FakeCivitai fake;
  // The limit is held between 1 and 50: 0 is raised to 1 here, and 500 is lowered to 50 below.
  auto all = run_search(fake, "", {}, {}, std::nullopt, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(fake.requests().back().params.find("limit")->second, "1");
  auto r = run_search(fake, "", {CivitaiType::Lora}, {" SDXL 1.0 "}, "likes", 500);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, FakeCivitai::kLoraModel);
  EXPECT_EQ(fake.requests().back().params.find("limit")->second, "50");
  // The fake records decoded parameters, so the value has a plain space where the URL carries %20.
  EXPECT_EQ(fake.requests().back().params.find("sort")->second, "Most Liked");

  // An unknown base model comes back as BadResponse, so a caller can tell it from a search that
  // found nothing.
  auto unknown_base = run_search(fake, "", {}, {"SDXL 9"});
  ASSERT_FALSE(unknown_base.has_value());
  EXPECT_EQ(unknown_base.error(), CivitaiError::BadResponse);

  // The first image of the first version only.
  auto env = storage::json::from_text<asset::RawSearchEnvelope>(
      R"({"items":[{"id":1,"modelVersions":[{"images":[]},{"images":[{"url":"https://image.civitai.com/a/original=true/b.jpeg"}]}]},
                   {"id":2,"modelVersions":[{"images":[{"url":"https://cdn.example.org/a.jpeg"},{"url":"https://image.civitai.com/c.jpeg"}]}]}],"metadata":{}})");
  ASSERT_TRUE(env.has_value());
  // The first item has a usable image, but in its second version; the second item has one, but
  // behind an image from another host. Neither is searched further, so both hits go without a
  // thumbnail.
  EXPECT_FALSE(search_hit_from_raw_hit(env->items[0], kImageHostPrefix).primary_thumb_url.has_value());
  EXPECT_FALSE(search_hit_from_raw_hit(env->items[1], kImageHostPrefix).primary_thumb_url.has_value());

  testing::LogCapture logs;
  // A listing must have its items field: without it parsing fails and the given context is logged,
  // while an empty array is a valid answer with no hits.
  EXPECT_FALSE(client::parse_civitai_json<asset::RawSearchEnvelope>(R"({"metadata":{}})", "search").has_value());
  EXPECT_EQ(logs.field_of("civitai json parse failed", "context"), "search");
  EXPECT_TRUE(client::parse_civitai_json<asset::RawSearchEnvelope>(R"({"items":[]})", "search")->items.empty());
}

// Pins the JSON sent to the index. Types are joined with OR in the order given, and a repeated
// type is repeated in the filter, not merged.
TEST(CivitaiSearchIndex, TheBodyAsBuilt) {
  const auto body = build_meilisearch_body("glow", std::vector<CivitaiType>{CivitaiType::Checkpoint, CivitaiType::Lora,
                                                                            CivitaiType::Lora},
                                           7, "likes");
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["queries"].size(), 1u);
  const auto& q = body["queries"][0];
  EXPECT_EQ(q["q"], "glow");
  EXPECT_EQ(q["indexUid"], "models_v9");
  EXPECT_EQ(q["limit"], 7);
  EXPECT_EQ(q["offset"], 0);
  EXPECT_EQ(q["sort"], nlohmann::json::array({"metrics.thumbsUpCount:desc"}));
  EXPECT_EQ(q["filter"], R"(type = "Checkpoint" OR type = "LORA" OR type = "LORA")");
  EXPECT_EQ(q["attributesToRetrieve"],
            nlohmann::json::parse(R"(["id","name","type","nsfwLevel","status","metrics","user","tags","version","category","images","coverImage"])"));
  // The seven keys checked above are the whole query, so an extra field added to the body fails
  // here.
  EXPECT_EQ(q.size(), 7u);

  // Copied by value because the body it is taken from is a temporary that ends with this
  // statement.
  const auto bare = build_meilisearch_body("x", {}, 1, std::nullopt)["queries"][0];
  EXPECT_FALSE(bare.contains("filter"));
  EXPECT_EQ(bare["sort"][0], "metrics.downloadCount:desc");
  // Unknown sort names fall back to download count here, where the browse route falls back to
  // Highest Rated. Matching is by exact case on both routes.
  for (const char* other : {"downloads", "Likes", ""})
    EXPECT_EQ(build_meilisearch_body("x", {}, 1, std::string(other))["queries"][0]["sort"][0], "metrics.downloadCount:desc");
  // The index cannot sort by "publishedAt".
  EXPECT_EQ(build_meilisearch_body("x", {}, 1, std::string("last_modified"))["queries"][0]["sort"][0], "createdAt:desc");
}

TEST(CivitaiSearchIndex, RequestsReachTheIndexAsSent) {
  FakeCivitai fake;
  for (const char* sort : {"likes", "last_modified", "downloads"}) {
    auto r = run_search(fake, "glow", {}, {"SDXL 1.0"}, std::string(sort), 60);
    ASSERT_TRUE(r.has_value()) << sort;
  }
  // A copy of the last of the three requests, the one sorted by downloads. Its asked limit of 60
  // must arrive as 50.
  const auto req = fake.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headers.find("Authorization")->second, std::string("Bearer ") + FakeCivitai::kSearchKey);
  EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");
  const auto sent = nlohmann::json::parse(req.body);
  EXPECT_EQ(sent["queries"][0]["limit"], 50);
  EXPECT_EQ(sent["queries"][0]["q"], "glow");
  EXPECT_EQ(req.body.find("SDXL"), std::string::npos) << "base models are not sent to the index";

  testing::LogCapture logs;
  auto r = run_search(fake, "glow", {CivitaiType::Lora});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "Glow");
  EXPECT_EQ(logs.field_of("civitai search returned", "meili"), "true");
  // Scans the value of every captured field, not just the expected messages, so a new log field
  // that carries the query or the key fails here too.
  for (const auto& line : logs.records())
    for (const auto& [k, v] : line.fields) {
      EXPECT_EQ(v.find("glow"), std::string::npos) << "no query text in the log";
      EXPECT_EQ(v.find(FakeCivitai::kSearchKey), std::string::npos) << "no key in the log";
    }
}

TEST(CivitaiSearchIndex, RealShapedHitsRead) {
  FakeCivitai fake;
  auto r = run_search(fake, "gl");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  const auto& lora = (*r)[0];
  EXPECT_EQ(lora.id, FakeCivitai::kLoraModel);
  EXPECT_EQ(lora.nsfw_level, 1u);
  EXPECT_EQ(lora.downloads, 1200u);
  EXPECT_FALSE(lora.rating.has_value());
  EXPECT_FALSE(lora.primary_thumb_url.has_value());
  const auto& emb = (*r)[1];
  // The index sends the level as a list of flags, which are combined into one number: 2 and 8 give
  // 10.
  EXPECT_EQ(emb.nsfw_level, 10u) << "flags 2 and 8";
  EXPECT_FLOAT_EQ(*emb.rating, 87.0f);
  EXPECT_EQ(emb.primary_thumb_url, "https://image.civitai.com/xG1nkqKTMzGDvpLrqFT7WA/abc/width=450/4.jpeg")
      << "the first usable image";

  auto wai = run_search(fake, "WAI");
  ASSERT_EQ(wai->size(), 1u);
  EXPECT_EQ((*wai)[0].nsfw_level, 7u);
  EXPECT_EQ((*wai)[0].creator, "WAI0731");
  EXPECT_EQ((*wai)[0].primary_thumb_url,
            "https://image.civitai.com/xG1nkqKTMzGDvpLrqFT7WA/5f0c3a1e-8b2d-4c6f-9a7e-1d2c3b4a5f60/width=450/cover.png");

  // Says whether the text parses and how many hits its first result holds, so a hit in the second
  // result still counts as 0. Missing results or hits read as empty, but null for them fails. A
  // hit needs an id, may have a null name, and fails on an nsfwLevel that is null, holds a null,
  // or is a string.
  struct Case {
    const char* text;
    bool ok;
    std::size_t hits;
  } cases[] = {
      {R"({})", true, 0},
      {R"({"results":[]})", true, 0},
      {R"({"results":[{"hits":[]},{"hits":[{"id":1}]}]})", true, 0},
      {R"({"results":[{}]})", true, 0},
      {R"({"results":null})", false, 0},
      {R"({"results":[{"hits":null}]})", false, 0},
      {R"({"results":[{"hits":[{"name":"x"}]}]})", false, 0},
      {R"({"results":[{"hits":[{"id":1,"name":null,"nsfwLevel":[1,16]}]}]})", true, 1},
      {R"({"results":[{"hits":[{"id":1,"nsfwLevel":null}]}]})", false, 0},
      {R"({"results":[{"hits":[{"id":1,"nsfwLevel":[1,null]}]}]})", false, 0},
      {R"({"results":[{"hits":[{"id":1,"nsfwLevel":"1"}]}]})", false, 0},
  };
  for (const auto& c : cases) {
    auto env = storage::json::from_text<MeiliEnvelope>(c.text);
    ASSERT_EQ(env.has_value(), c.ok) << c.text;
    if (env) {
      // The empty check must come first, since several cases parse to no results and have no
      // element 0 to read.
      EXPECT_EQ(env->results.empty() ? 0 : env->results[0].hits.size(), c.hits) << c.text;
    }
  }
  EXPECT_EQ(storage::json::from_text<MeiliHit>(R"({"id":1,"nsfwLevel":[1,16]})")->nsfw_level, 17u);
}

TEST(CivitaiSearchIndex, TheIndexRefusesAndFails) {
  FakeCivitai fake;
  // Changes a copy of the endpoints, so the later searches in this test still use the right key.
  auto wrong = fake.endpoints();
  wrong.search_key = "not-the-key";
  testing::LogCapture logs;
  auto r = run_coro(search("glow", {}, {}, std::nullopt, 20, wrong));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CivitaiError::Unauthorized);
  EXPECT_EQ(logs.field_of("civitai meili http error", "status"), "403");

  fake.trouble("/multi-search", FakeCivitai::Trouble::rate_limited);
  // The 403 above was logged under the same message, so without clearing, the lookup below could
  // read that older record.
  logs.clear();
  r = run_search(fake, "glow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CivitaiError::RateLimited);
  EXPECT_EQ(logs.field_of("civitai meili http error", "reason"), "rate_limited");
  fake.trouble("/multi-search", FakeCivitai::Trouble::server_error);
  r = run_search(fake, "glow");
  EXPECT_EQ(r.error(), CivitaiError::BadResponse);
  fake.trouble("/multi-search", FakeCivitai::Trouble::body_over_cap);
  logs.clear();
  r = run_search(fake, "glow");
  EXPECT_EQ(r.error(), CivitaiError::BadResponse);
  // The cap is 4194304 bytes, which is 4 x 1024 x 1024. Going over it counts as a bad answer,
  // while a body cut off midway, tested next, counts as a network failure.
  EXPECT_EQ(logs.field_of("civitai meili response exceeded cap", "limit"), "4194304");
  fake.trouble("/multi-search", FakeCivitai::Trouble::cut_body);
  logs.clear();
  r = run_search(fake, "glow");
  EXPECT_EQ(r.error(), CivitaiError::Network);
  EXPECT_TRUE(logs.has("civitai meili response stream failed"));

  // The stand-in answers as the index does: 401 without the header, 403 for another key.
  fake.clear_troubles();
  const auto options = fake.endpoints().client(std::chrono::seconds(5));
  // An HTTP error status is not a failed fetch: the call succeeds and the 401 is read from the
  // response.
  auto none = runtime::http::fetch({fake.origin() + "/multi-search", "{}", {"Content-Type: application/json"}}, options);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status(), 401);
  EXPECT_EQ(nlohmann::json::parse(none->body)["code"], "missing_authorization_header");
  auto other = client::post_capped_json_blocking(options, fake.origin() + "/multi-search", "", nlohmann::json::object());
  EXPECT_EQ(other.error(), CivitaiError::Unauthorized);
}

// Each route's failure keeps its error kind and tells why, where the answer said: a failing server is not an
// unreadable answer, and a rate limit keeps the wait it named.
TEST(CivitaiSearchCauses, EveryRouteTellsWhyItFailed) {
  using Code = runtime::http::Cause::Code;
  using T = FakeCivitai::Trouble;
  struct Route {
    const char* query;
    std::string path;
  };
  // The query alone picks the route, so each path here must be the one its query leads to;
  // otherwise the trouble is set on a path the search does not ask.
  const Route routes[] = {{"827184", "/api/v1/models/827184"}, {"glow", "/multi-search"}, {"", "/api/v1/models"}};
  struct Case {
    T trouble;
    CivitaiError error;
    std::optional<runtime::http::Cause> cause;
  } cases[] = {
      {T::server_error, CivitaiError::BadResponse, runtime::http::Cause{Code::server_error}},
      {T::rate_limited, CivitaiError::RateLimited, runtime::http::Cause{Code::rate_limited}},
      {T::rate_limited_wait, CivitaiError::RateLimited, runtime::http::Cause{Code::rate_limited, 30}},
      {T::cut_body, CivitaiError::Network, runtime::http::Cause{Code::offline}},
      {T::gone, CivitaiError::BadResponse, runtime::http::Cause{Code::not_found}},
      // An answer that does not read names no cause: the page says it could not be read.
      {T::malformed_json, CivitaiError::BadResponse, std::nullopt},
      {T::body_over_cap, CivitaiError::BadResponse, std::nullopt},
      // A refusal names itself, so a refused search reads as the search refused.
      {T::unauthorized, CivitaiError::Unauthorized, runtime::http::Cause{Code::refused}},
      {T::forbidden, CivitaiError::Unauthorized, runtime::http::Cause{Code::refused}},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.path) + " trouble " + std::to_string(static_cast<int>(c.trouble)));
      // A fresh fake for each of the 27 pairs of route and trouble, so that no trouble carries
      // over into the next.
      FakeCivitai fake;
      fake.trouble(route.path, c.trouble);
      const auto r = run_search(fake, route.query);
      ASSERT_FALSE(r.has_value());
      // The extra parentheses are needed: the macro would otherwise take the comma inside the
      // braces as the start of another argument.
      EXPECT_EQ(r.error(), (client::Failure{c.error, c.cause}));
    }
  }
  FakeCivitai fake;
  // An unknown model shares its cause with the "gone" trouble above but not its error kind:
  // NotFound here, BadResponse there.
  EXPECT_EQ(run_search(fake, "12345").error(), (client::Failure{CivitaiError::NotFound, runtime::http::Cause{Code::not_found}}));
  // Nothing listens on a reserved port.
  const auto port = testing::reserve_port();
  ASSERT_TRUE(port);
  auto closed = fake.endpoints();
  // Changing the REST base is enough, because the blank query below takes the browse route.
  closed.rest_base = "http://127.0.0.1:" + std::to_string(*port) + "/api/v1";
  EXPECT_EQ(run_coro(search("", {}, {}, std::nullopt, 20, closed)).error(),
            (client::Failure{CivitaiError::Network, runtime::http::Cause{Code::offline}}));
}

TEST(CivitaiThumbnails, BothRules) {
  const std::string host = "https://image.civitai.com/";
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> thumb;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"  ", std::nullopt},
      {host + "a/original=true/b/original=true/c.jpeg", host + "a/width=450/b/width=450/c.jpeg"},
      {"  " + host + "a/original=true/c.jpeg ", host + "a/width=450/c.jpeg"},
      {host + "a/c.jpeg", host + "a/c.jpeg"},
      {"http://image.civitai.com/a.jpeg", std::nullopt},
      {"HTTPS://image.civitai.com/a.jpeg", std::nullopt},
      {"https://cdn.example.org/a.jpeg", std::nullopt},
      {host + "a\nb.jpeg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_url(c.address, host), c.thumb) << c.address.value_or("<none>");

  // A default-built Endpoints already carries the image host and the path segment that the
  // expected addresses contain.
  const Endpoints e;
  const std::string id = "5f0c3a1e-8b2d-4c6f-9a7e-1d2c3b4a5f60";
  const std::string base = host + "xG1nkqKTMzGDvpLrqFT7WA/" + id + "/width=450/";
  // An index image gives either a bare id, from which an address is built, or a full address,
  // which follows the first rule and ignores the name. With a bare id, a name that is missing,
  // blank, or holds "..", a leading slash or a control character is replaced by image.jpeg, so
  // "../x.png" still yields a thumbnail. An unusable id yields none, whatever the name.
  struct MeiliCase {
    MeiliImage image;
    std::optional<std::string> thumb;
  } meili[] = {
      {{id, "sample.png"}, base + "sample.png"},
      {{id, " sample.png "}, base + "sample.png"},
      {{id, "../x.png"}, base + "image.jpeg"},
      {{id, "a..b.png"}, base + "image.jpeg"},
      {{id, "/x.png"}, base + "image.jpeg"},
      {{id, "  "}, base + "image.jpeg"},
      {{id, "a\x01.png"}, base + "image.jpeg"},
      {{id, std::nullopt}, base + "image.jpeg"},
      {{" " + id + " ", std::nullopt}, base + "image.jpeg"},
      {{"not an id", std::nullopt}, std::nullopt},
      {{"abc/def", std::nullopt}, std::nullopt},
      {{host + "a/original=true/b.jpeg", "x.png"}, host + "a/width=450/b.jpeg"},
      {{"http://image.civitai.com/a.jpeg", std::nullopt}, std::nullopt},
      {{"https://cdn.example.org/a.jpeg", std::nullopt}, std::nullopt},
      {{std::nullopt, "x.png"}, std::nullopt},
      {{"", std::nullopt}, std::nullopt},
  };
  for (const auto& c : meili)
    EXPECT_EQ(meili_thumbnail_url(c.image, e), c.thumb) << c.image.url.value_or("<none>") << " " << c.image.name.value_or("<none>");

  // A cover image off the host gives way to the first image that yields a thumbnail.
  MeiliHit hit;
  hit.cover_image = MeiliImage{"https://cdn.example.org/a.jpeg", std::nullopt};
  // Order decides: "zz" yields nothing and is passed over, then the id gives image.jpeg, and the
  // usable x.jpeg after it is not reached.
  hit.images = {MeiliImage{"zz", std::nullopt}, MeiliImage{id, std::nullopt}, MeiliImage{host + "x.jpeg", std::nullopt}};
  EXPECT_EQ(search_hit_from_meili(hit, e).primary_thumb_url, base + "image.jpeg");
}

}  // namespace
}  // namespace quorva::civitai::catalog

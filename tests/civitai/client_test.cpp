#include "civitai/client.hpp"

#include <gtest/gtest.h>

#include "civitai/asset.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_sse_server.hpp"
#include "support/log_capture.hpp"
#include "../runtime/coro_util.hpp"

namespace quorva::civitai::client {
namespace {

using Trouble = testing::FakeCivitai::Trouble;

// Builds a client with the given total time limit and runs the fetch coroutine to its end within
// one full expression, so the temporary client and URL string outlive the request. The five-second
// default leaves room for ordinary answers; the timeout test passes a shorter limit.
std::expected<std::string, CivitaiError> get(const testing::FakeCivitai& fake, const std::string& path,
                                             std::chrono::milliseconds total = std::chrono::seconds(5)) {
  const auto e = fake.endpoints();
  return testing::run_coro(fetch_capped_json(e.client(total), fake.origin() + path));
}

TEST(CivitaiClient, StatusesMapToTheirVariantAndLoggedReason) {
  testing::FakeCivitai fake;
  // One request and what it must produce. The returned error and the logged reason are separate
  // vocabularies: 400, 410 and 500 come back as BadResponse but are logged with the reason
  // "network", while CivitaiError::Network is kept for failures of the transport itself.
  struct Case {
    const char* label;
    std::string path;
    std::optional<Trouble> trouble;
    CivitaiError error;
    long status;
    const char* reason;
  } cases[] = {
      {"unknown model", "/api/v1/models/999", std::nullopt, CivitaiError::NotFound, 404, "not_found"},
      {"id out of range", "/api/v1/models/2147483648", std::nullopt, CivitaiError::BadResponse, 400, "network"},
      {"id zero", "/api/v1/model-versions/0", std::nullopt, CivitaiError::BadResponse, 400, "network"},
      {"401", "/api/v1/models/1", Trouble::unauthorized, CivitaiError::Unauthorized, 401, "unauthorized"},
      {"403", "/api/v1/models/2", Trouble::forbidden, CivitaiError::Unauthorized, 403, "unauthorized"},
      {"429 without Retry-After", "/api/v1/models/3", Trouble::rate_limited, CivitaiError::RateLimited, 429,
       "rate_limited"},
      {"500", "/api/v1/models/4", Trouble::server_error, CivitaiError::BadResponse, 500, "network"},
      {"410", "/api/v1/models/5", Trouble::gone, CivitaiError::BadResponse, 410, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.trouble) fake.trouble(c.path, *c.trouble);
    // Created anew for each row, so the single warning counted below belongs to this request and
    // not to an earlier row.
    testing::LogCapture logs;
    auto r = get(fake, c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // Must be an ASSERT: the line below takes element 0 of the matching records, which exists only
    // if this holds.
    ASSERT_EQ(logs.count("civitai http error"), 1u);
    EXPECT_EQ(logs.records().size(), 1u) << "one warning per failure";
    const auto line = logs.with_message("civitai http error")[0];
    EXPECT_EQ(line.level, log::Level::warn);
    EXPECT_EQ(line.target, "quorva_desktop_lib::civitai::client");
    EXPECT_EQ(testing::LogCapture::field(line, "status"), std::to_string(c.status));
    EXPECT_EQ(testing::LogCapture::field(line, "reason"), c.reason);
  }
}

TEST(CivitaiClient, RequestsCarryTheUserAgentAndNothingElse) {
  testing::FakeCivitai fake;
  ASSERT_TRUE(get(fake, "/api/v1/models/827184").has_value());
  const auto req = fake.requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.headers.find("User-Agent")->second, "QuorvaDesktop/0.1.0-alpha.1");
  // The catalog is asked anonymously; a header added to the shared client for another purpose
  // would show up here.
  EXPECT_FALSE(req.headers.contains("Authorization"));
  EXPECT_TRUE(req.body.empty());
}

// The cap is inclusive: a body of exactly kBodyCap bytes is returned whole and still parses, and a
// longer one is an error instead of a shortened body.
TEST(CivitaiClient, TheCapAndBrokenBodies) {
  testing::FakeCivitai fake;
  fake.trouble("/api/v1/model-versions/1", Trouble::body_at_cap);
  fake.trouble("/api/v1/model-versions/2", Trouble::body_over_cap);
  fake.trouble("/api/v1/model-versions/3", Trouble::body_over_cap_chunked);
  fake.trouble("/api/v1/model-versions/4", Trouble::cut_body);
  fake.trouble("/api/v1/model-versions/5", Trouble::no_content);

  testing::LogCapture logs;
  auto at_cap = get(fake, "/api/v1/model-versions/1");
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), kBodyCap);
  // The parse shows that the body at the limit arrived complete, since a document missing its end
  // would be refused.
  EXPECT_TRUE(parse_civitai_json<asset::RawVersion>(*at_cap, "fetch_version").has_value());
  EXPECT_TRUE(logs.records().empty());

  // Both ways of sending an oversized body must end alike, with one warning that names the limit,
  // 4 * 1024 * 1024 = 4194304 bytes.
  for (const char* path : {"/api/v1/model-versions/2", "/api/v1/model-versions/3"}) {
    SCOPED_TRACE(path);
    logs.clear();
    auto over = get(fake, path);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), CivitaiError::BadResponse);
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.field_of("civitai response exceeded cap", "limit"), "4194304");
  }

  logs.clear();
  auto cut = get(fake, "/api/v1/model-versions/4");
  ASSERT_FALSE(cut.has_value());
  // A body that stops early counts as a transport failure, so the error is Network and not
  // BadResponse. The half-received text is never handed to the parser.
  EXPECT_EQ(cut.error(), CivitaiError::Network);
  ASSERT_EQ(logs.records().size(), 1u);
  // Both flags are false because the connection was made and the time limit was not reached; the
  // stream itself broke.
  EXPECT_EQ(logs.field_of("civitai response stream failed", "timeout"), "false");
  EXPECT_EQ(logs.field_of("civitai response stream failed", "connect"), "false");

  logs.clear();
  auto empty = get(fake, "/api/v1/model-versions/5");
  // An answer without content is a successful fetch of an empty string. The fetch does not judge
  // the document, so the failure appears one stage later, when the parser finds no JSON value.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto decoded = parse_civitai_json<asset::RawVersion>(*empty, "fetch_version");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), CivitaiError::BadResponse);
  // The second argument of parse_civitai_json is copied into the warning as its context, which
  // tells callers apart when they share this parser.
  EXPECT_EQ(logs.field_of("civitai json parse failed", "context"), "fetch_version");
}

TEST(CivitaiClient, TransportFailuresTellTimeoutFromConnect) {
  testing::FakeCivitai fake;
  testing::LogCapture logs;
  auto e = fake.endpoints();
  // Nothing listens on the chosen port, so the connection is refused before any HTTP exchange.
  // This is the one case here that sets the connect flag.
  auto refused = testing::run_coro(fetch_capped_json(
      e.client(e.short_total), "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/api/v1/models/1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CivitaiError::Network);
  EXPECT_EQ(logs.field_of("civitai request failed", "timeout"), "false");
  EXPECT_EQ(logs.field_of("civitai request failed", "connect"), "true");

  logs.clear();
  fake.set_slow_delay(std::chrono::seconds(3));
  fake.trouble("/api/v1/models/827184", Trouble::slow);
  auto slow = get(fake, "/api/v1/models/827184", std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), CivitaiError::Network);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.field_of("civitai request failed", "timeout"), "true");
  EXPECT_EQ(logs.field_of("civitai request failed", "connect"), "false");

  // https only, unless the record allows plain http to loopback: refused before anything is sent.
  logs.clear();
  civitai::Endpoints production;
  const auto before = fake.requests().size();
  auto plain = testing::run_coro(fetch_capped_json(production.client(production.short_total),
                                                   fake.origin() + "/api/v1/models/827184"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), CivitaiError::Network);
  EXPECT_TRUE(logs.has("civitai request failed"));
  EXPECT_EQ(fake.requests().size(), before);
}

TEST(CivitaiClient, DecodingIsStrictAboutTheDocument) {
  testing::FakeCivitai fake;
  fake.trouble("/api/v1/model-versions/6", Trouble::trailing_garbage);
  fake.trouble("/api/v1/model-versions/7", Trouble::malformed_json);
  for (const char* path : {"/api/v1/model-versions/6", "/api/v1/model-versions/7"}) {
    testing::LogCapture logs;
    auto body = get(fake, path);
    // The fetch succeeds for both broken documents: checking the syntax is left to
    // parse_civitai_json. Text after a complete value is refused just like malformed JSON.
    ASSERT_TRUE(body.has_value()) << path;
    auto v = parse_civitai_json<asset::RawVersion>(*body, "version_by_hash");
    ASSERT_FALSE(v.has_value()) << path;
    EXPECT_EQ(v.error(), CivitaiError::BadResponse);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.field_of("civitai json parse failed", "context"), "version_by_hash");
    EXPECT_NE(logs.field_of("civitai json parse failed", "error"), "");
  }
  // Strictness concerns the syntax, not the set of members: an unknown member is skipped whatever
  // it holds, and an id alone is enough for a version.
  EXPECT_TRUE(parse_civitai_json<asset::RawVersion>(R"({"id":1,"undeclared":{"x":[null]}})", "x").has_value());
}

// default_on_null gives the empty value of the reader's result type for a JSON null and otherwise
// passes the node to the reader. A wrong type such as 3 therefore remains an error and is not
// replaced by the default.
TEST(CivitaiClient, DefaultOnNull) {
  const storage::json::Reader rd(storage::json::Source::text);
  auto read_texts = [&](const storage::json::Node& n) { return rd.string_list(n); };
  auto read_text = [&](const storage::json::Node& n) { return rd.string(n); };
  EXPECT_EQ(default_on_null(storage::json::parse("null").value(), read_texts).value(), std::vector<std::string>{});
  EXPECT_EQ(default_on_null(storage::json::parse(" null ").value(), read_text).value(), "");
  EXPECT_EQ(default_on_null(storage::json::parse(R"(["a"])").value(), read_texts).value(),
            std::vector<std::string>{"a"});
  EXPECT_FALSE(default_on_null(storage::json::parse("3").value(), read_texts).has_value());
  EXPECT_FALSE(default_on_null(storage::json::parse("3").value(), read_text).has_value());
}

// Every answer the stand-in holds reads and converts.
TEST(CivitaiClient, EveryFixtureReadsAndConverts) {
  testing::FakeCivitai fake;
  for (const auto& path : fake.fixture_paths()) {
    SCOPED_TRACE(path);
    auto body = get(fake, path);
    ASSERT_TRUE(body.has_value());
    // The trailing slash matters: it separates a single model from the search path
    // "/api/v1/models", which is compared exactly below. Any other fixture is read as a version.
    if (path.starts_with("/api/v1/models/")) {
      auto m = parse_civitai_json<asset::RawModelDetails>(*body, "model_details");
      ASSERT_TRUE(m.has_value());
      EXPECT_FALSE(m->model_versions.empty());
      // The same body must satisfy two readers, since the LoRA record is taken from the model
      // answer as well.
      EXPECT_TRUE(parse_civitai_json<asset::RawLoraModel>(*body, "lora").has_value());
      // Taken by non-const reference because each raw version is moved into the conversion; the
      // elements of m must not be read afterwards.
      for (auto& v : m->model_versions) {
        const auto out = asset::version_from_raw(std::move(v));
        EXPECT_LE(out.images.size(), asset::kMaxVersionImages);
        EXPECT_FALSE(asset::command_json(out).empty());
      }
    } else if (path == "/api/v1/models") {
      auto env = parse_civitai_json<asset::RawSearchEnvelope>(*body, "search");
      ASSERT_TRUE(env.has_value());
      EXPECT_EQ(env->items.size(), 2u);
    } else {
      auto v = parse_civitai_json<asset::RawVersion>(*body, "fetch_version");
      ASSERT_TRUE(v.has_value());
      EXPECT_TRUE(v->model_id.has_value());
      EXPECT_FALSE(asset::command_json(asset::version_from_raw(std::move(*v))).empty());
    }
  }
}

TEST(CivitaiClient, TheCheckpointVersionConverted) {
  testing::FakeCivitai fake;
  auto body = get(fake, "/api/v1/model-versions/by-hash/a5f58eb1c3a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aa");
  ASSERT_TRUE(body.has_value());
  auto raw = parse_civitai_json<asset::RawVersion>(*body, "version_by_hash");
  ASSERT_TRUE(raw.has_value());
  const auto v = asset::version_from_raw(std::move(*raw));
  EXPECT_EQ(v.id, testing::FakeCivitai::kCheckpointVersion);
  EXPECT_EQ(v.model_id, testing::FakeCivitai::kCheckpointModel);
  EXPECT_EQ(v.model_name, "WAI-illustrious-SDXL");
  ASSERT_EQ(v.files.size(), 2u);
  EXPECT_EQ(v.files[0].sha256_hex, "a5f58eb1c3a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aa");
  // 6775430.35 * 1024 = 6938040678.4, which is kept as whole bytes.
  EXPECT_EQ(v.files[0].size_bytes, 6938040678u);  // 6775430.35 KiB
  EXPECT_EQ(v.files[0].format, "SafeTensor");
  EXPECT_FALSE(v.files[1].sha256_hex.has_value());
  // Guards the indexed reads below, the highest of which is 7.
  ASSERT_EQ(v.images.size(), 8u);
  EXPECT_EQ(v.images[0].url, "https://image.civitai.com/xG1nkqKTMzGDvpLrqFT7WA/0b1c2d3e-101/width=900/101.jpeg");
  EXPECT_FALSE(v.images[0].nsfw);
  EXPECT_TRUE(v.images[1].nsfw);  // level 4
  // Dropped entries leave no gap, so the images after the video move up and this one is found at
  // index 3.
  EXPECT_EQ(v.images[3].url.find("105.jpeg") != std::string::npos, true) << "the video was dropped";
  EXPECT_FALSE(v.images[7].width.has_value());
  ASSERT_TRUE(v.recommended.has_value());
  EXPECT_EQ(v.recommended->steps, 30u);

  auto lora = get(fake, "/api/v1/model-versions/5001");
  auto lv = asset::version_from_raw(parse_civitai_json<asset::RawVersion>(*lora, "fetch_version").value());
  EXPECT_EQ(lv.model_name, "Glow");
  // Repeated trigger words are kept as the catalog sent them.
  EXPECT_EQ(lv.trained_words, (std::vector<std::string>{"glowing", "glowing"}));
  ASSERT_EQ(lv.images.size(), 2u) << "a video and another host dropped";
  EXPECT_TRUE(lv.images[1].nsfw);
  EXPECT_EQ(lv.base_model, "SDXL 1.0");
}

}  // namespace
}  // namespace quorva::civitai::client

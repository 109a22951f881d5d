#include "civitai/version_select.hpp"

#include <gtest/gtest.h>

#include "support/fake_civitai.hpp"
#include "support/log_capture.hpp"
#include "../runtime/coro_util.hpp"

namespace quorva::civitai::version_select {
namespace {

using testing::FakeCivitai;
using testing::run_coro;

// 64 lower-case hex digits, the form in which a digest must appear in the request path.
const std::string kDigest = "a5f58eb1c3a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aa";

TEST(CivitaiVersionLookup, ByHashSendsTheTrimmedLowerCaseDigest) {
  FakeCivitai fake;
  // One input has surrounding whitespace, the other upper-case digits; both must lead to the same
  // path.
  for (const std::string& given : {"  " + kDigest + "\n", std::string("A5F58EB1C3A0B1C2D3E4F5061728394A5B6C7D8E9F00112233445566778899AA")}) {
    auto v = run_coro(version_by_hash(given, fake.endpoints()));
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ((*v)->id, FakeCivitai::kCheckpointVersion);
    EXPECT_EQ(fake.requests().back().path, "/api/v1/model-versions/by-hash/" + kDigest);
  }

  // Refused before anything is sent or logged.
  testing::LogCapture logs;
  const auto before = fake.requests().size();
  // Lengths 63 and 65, then a non-hex letter, a two-byte character, an empty string and a space
  // inside. The second, third and last of these other than the empty one are 64 bytes long or one
  // off, so neither length nor trimming alone decides.
  for (const std::string& bad : {kDigest.substr(1), kDigest + "a", kDigest.substr(1) + "g", kDigest.substr(2) + "\xC3\xA9",
                                std::string(), kDigest.substr(0, 32) + " " + kDigest.substr(33)}) {
    auto v = run_coro(version_by_hash(bad, fake.endpoints()));
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error(), CivitaiError::InvalidInput);
  }
  EXPECT_EQ(fake.requests().size(), before);
  EXPECT_TRUE(logs.records().empty());

  // A file the catalog does not know.
  auto unknown = run_coro(version_by_hash(std::string(64, 'e'), fake.endpoints()));
  ASSERT_TRUE(unknown.has_value());
  // Sixty-four e's are a well-formed digest, so this one is sent, and the catalog's not-found
  // answer becomes an empty optional.
  EXPECT_FALSE(unknown->has_value());
  EXPECT_TRUE(logs.has("civitai version_by_hash"));
}

TEST(CivitaiVersionLookup, VersionsAndModelsByIdAndTheirFailures) {
  FakeCivitai fake;
  auto v = run_coro(fetch_version(FakeCivitai::kLoraVersion, fake.endpoints()));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->model_name, "Glow");
  EXPECT_EQ(fake.requests().back().path, "/api/v1/model-versions/5001");

  auto missing = run_coro(fetch_version(123, fake.endpoints()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CivitaiError::NotFound);
  auto no_model = run_coro(model_details(123, fake.endpoints()));
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error(), CivitaiError::NotFound);

  testing::LogCapture logs;
  auto m = run_coro(model_details(FakeCivitai::kCheckpointModel, fake.endpoints()));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(logs.has("civitai model_details"));
  EXPECT_EQ(m->creator, "WAI0731");
  ASSERT_EQ(m->versions.size(), 2u);
  EXPECT_EQ(m->versions[0].id, FakeCivitai::kCheckpointVersion);
  EXPECT_EQ(m->versions[1].id, FakeCivitai::kArchivedVersion);
  // A version without files stays in the list, in the order the catalog gave.
  EXPECT_TRUE(m->versions[1].files.empty());
  ASSERT_TRUE(m->stats.has_value());
  EXPECT_EQ(m->stats->download_count, 512034u);
  EXPECT_EQ(m->license->allow_commercial_use, (std::vector<std::string>{"Image", "RentCivit"}));
  EXPECT_TRUE(m->license->allow_no_credit);
  // The rating is a float, so 4.8 shows its double expansion in the frame value.
  EXPECT_EQ(asset::frame_value(*m)["stats"]["rating"].dump(), "4.800000190734863");

  // No creator object, no stats: neither written; the licence always is.
  auto lora = run_coro(model_details(FakeCivitai::kLoraModel, fake.endpoints()));
  ASSERT_TRUE(lora.has_value());
  EXPECT_FALSE(lora->creator.has_value());
  const auto text = asset::command_json(*lora);
  EXPECT_EQ(text.find("\"stats\""), std::string::npos);
  EXPECT_NE(text.find(R"("license":{"allow_no_credit":false,"allow_derivatives":false,"allow_different_license":false,"allow_commercial_use":["Sell"]})"),
            std::string::npos);

  // From here the same paths that worked above are made to fail, showing that client errors pass
  // through the lookups unchanged.
  fake.trouble("/api/v1/models/827184", FakeCivitai::Trouble::body_over_cap_chunked);
  auto big = run_coro(model_details(FakeCivitai::kCheckpointModel, fake.endpoints()));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), CivitaiError::BadResponse);

  fake.trouble("/api/v1/model-versions/by-hash/" + kDigest, FakeCivitai::Trouble::unauthorized);
  auto denied = run_coro(version_by_hash(kDigest, fake.endpoints()));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), CivitaiError::Unauthorized);
}

TEST(CivitaiVersionLookup, ModelDetailsFieldByField) {
  auto raw = storage::json::from_text<asset::RawModelDetails>(
      R"({"id":3,"name":"n","creator":{"image":null},"nsfwLevel":31,"modelVersions":[{"id":1},{"id":2},{"id":3}]})");
  ASSERT_TRUE(raw.has_value());
  const auto d = details_from_raw(std::move(*raw), kImageHostPrefix);
  // A creator object without a name counts as no creator.
  EXPECT_FALSE(d.creator.has_value());
  ASSERT_EQ(d.versions.size(), 3u);
  EXPECT_EQ(d.versions[2].id, 3u);
  // The licence is present although the input has none of its members.
  EXPECT_TRUE(d.license.has_value());
  EXPECT_EQ(asset::command_json(d).find("nsfw"), std::string::npos);
}

}  // namespace
}  // namespace quorva::civitai::version_select

#include "civitai/sidecar.hpp"

#include <gtest/gtest.h>

#include "civitai/asset.hpp"
#include "support/fake_civitai.hpp"
#include "support/log_capture.hpp"
#include "../runtime/coro_util.hpp"

namespace quorva::civitai::sidecar {
namespace {

using asset::RawImage;
using storage::json::from_text;

// Images from a JSON list of {"width","height","meta"} objects, read as the catalog's are.
std::vector<RawImage> images(const std::string& list) {
  // The list is wrapped in a minimal version object, since the image reader is reached through
  // RawVersion; the id is there for that record and plays no part in the tally.
  auto v = from_text<asset::RawVersion>(R"({"id":1,"images":)" + list + "}");
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result. The empty list returned then lets the calling test go on.
  EXPECT_TRUE(v.has_value()) << v.error().message;
  return v ? v->images : std::vector<RawImage>{};
}

// Wraps each entry as an image that has nothing but a meta object. Entries A and B give
// [{"meta":A},{"meta":B}], and an empty list gives [].
std::string metas(std::initializer_list<std::string> entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    // A length above 1 means something already follows the opening bracket, so a comma is due.
    if (out.size() > 1) out += ",";
    out += R"({"meta":)" + e + "}";
  }
  return out + "]";
}

TEST(CivitaiAggregation, TextsIntegersAndCfgGroups) {
  auto r = aggregate_from_images(images(metas({R"({"Sampler":"DPM++ 2M"})", R"({"Sampler":" DPM++ 2M "})",
                                               R"({"Sampler":"Euler a"})", R"({"Sampler":"dpm++ 2m"})"})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sampler, "DPM++ 2M");

  // 30, "30" and "+30" are one value; "30.0", "-30", 30.5, true, "", "+", 4294967296 are skipped.
  r = aggregate_from_images(images(metas({R"({"Steps":"30.0"})", R"({"Steps":"-30"})", R"({"Steps":30.5})",
                                          R"({"Steps":true})", R"({"Steps":""})", R"({"Steps":"+"})",
                                          R"({"Steps":"4294967296"})", R"({"Steps":20})", R"({"Steps":" +30 "})",
                                          R"({"Steps":30})"})));
  ASSERT_TRUE(r.has_value());
  // The number 20 comes before both forms of 30. Had " +30 " been skipped, the two values would
  // tie at one and 20 would win, so this also shows that spaces and a plus sign are accepted.
  EXPECT_EQ(r->steps, 30u) << "20 once, 30 twice";

  // A JSON integer's low 32 bits.
  r = aggregate_from_images(images(metas({R"({"Clip skip":4294967298})"})));
  // 4294967298 is 2^32 + 2, which leaves 2. The text form differs: the string "4294967296" above
  // is skipped, not reduced.
  EXPECT_EQ(r->clip_skip, 2u);

  // 7, "7.0" and 7.004 share group 700; the group's value is the last one seen.
  r = aggregate_from_images(images(metas({R"({"CFG scale":7})", R"({"CFG scale":"7.0"})", R"({"CFG scale":6})",
                                          R"({"CFG scale":7.004})"})));
  ASSERT_TRUE(r->cfg_scale.has_value());
  // 7.004 * 100 = 700.4 falls to 700, so this group has three entries against one for 6.
  EXPECT_FLOAT_EQ(*r->cfg_scale, 7.004f);

  // Negative values and not-a-number fall into group 0.
  r = aggregate_from_images(images(metas({R"({"CFG scale":"-2"})", R"({"CFG scale":-0.3})", R"({"CFG scale":5})"})));
  // The two negative values gather in one group and outvote the single 5; -0.3 is reported because
  // it came last.
  EXPECT_FLOAT_EQ(*r->cfg_scale, -0.3f);
  r = aggregate_from_images(images(metas({R"({"CFG scale":"abc"})", R"({"CFG scale":"1e2"})"})));
  // The text "abc" adds no vote, otherwise it would have reached one first; "1e2" shows that
  // exponents are read.
  EXPECT_FLOAT_EQ(*r->cfg_scale, 100.0f);

  // Key names are matched exactly.
  EXPECT_FALSE(aggregate_from_images(images(metas({R"({"sampler":"x","steps":3,"cfgScale":7,"CFG Scale":7})"}))));
}

TEST(CivitaiAggregation, SizesLimitAndEmptyResults) {
  // With no images there is no record at all, as opposed to a record with empty fields.
  EXPECT_FALSE(aggregate_from_images({}).has_value());

  auto r = aggregate_from_images(images(R"([{"width":0,"height":5},{"width":5},{"width":640,"height":480,"meta":null},
                                            {"width":512,"height":512,"meta":{}},{"width":640,"height":480}])"));
  ASSERT_TRUE(r.has_value());
  // Both 640x480 images lack usable meta, one null and one absent, yet they count: without them
  // 512x512 would win. Size is tallied independently of meta.
  EXPECT_EQ(r->width, 640u);
  EXPECT_EQ(r->height, 480u);
  // A size alone is enough for a result, and the other settings stay empty.
  EXPECT_FALSE(r->sampler || r->steps || r->cfg_scale || r->scheduler || r->clip_skip || r->negative_prompt);

  // Only the first ten images count, even when they carry nothing.
  std::string list = "[";
  for (int i = 0; i < 10; ++i) list += R"({"meta":null},)";
  list += R"({"width":1,"height":1,"meta":{"Steps":9}}])";
  EXPECT_FALSE(aggregate_from_images(images(list)).has_value());
  list = "[";
  for (int i = 0; i < 9; ++i) list += R"({"meta":null},)";
  list += R"({"meta":{"Steps":9}},{"meta":{"Steps":8}},{"meta":{"Steps":8}}])";
  // The tenth image says 9 and the two after it say 8. Counting past the limit would make 8 win by
  // two to one.
  EXPECT_EQ(aggregate_from_images(images(list))->steps, 9u);

  // A repeated meta key counts with its last value.
  r = aggregate_from_images(images(metas({R"({"Scheduler":"Karras","Scheduler":"Exponential"})"})));
  EXPECT_EQ(r->scheduler, "Exponential");
}

TEST(CivitaiAggregation, ATieGoesToTheValueThatReachedTheTopCountFirst) {
  // A B B A: B reaches two first.
  auto r = aggregate_from_images(images(metas({R"({"Sampler":"A"})", R"({"Sampler":"B"})", R"({"Sampler":"B"})",
                                               R"({"Sampler":"A"})"})));
  EXPECT_EQ(r->sampler, "B");
  // A B: A reaches one first.
  r = aggregate_from_images(images(metas({R"({"Steps":1,"CFG scale":3})", R"({"Steps":2,"CFG scale":4})"})));
  // Each setting has its own tally, so one image can supply the first vote for several of them.
  EXPECT_EQ(r->steps, 1u);
  EXPECT_FLOAT_EQ(*r->cfg_scale, 3.0f);
  // Sizes too.
  r = aggregate_from_images(images(R"([{"width":2,"height":2},{"width":1,"height":1},{"width":1,"height":1},{"width":2,"height":2}])"));
  EXPECT_EQ(r->width, 1u);
}

TEST(CivitaiRecommendedJson, WrittenAndRead) {
  CivitaiRecommended only_steps;
  only_steps.steps = 30;
  // The five sampling fields are written as null when empty, whereas width, height and
  // negative_prompt are left out altogether.
  EXPECT_EQ(storage::json::to_compact(only_steps),
            R"({"cfg_scale":null,"steps":30,"sampler":null,"scheduler":null,"clip_skip":null})");
  EXPECT_EQ(storage::json::to_pretty(only_steps),
            "{\n  \"cfg_scale\": null,\n  \"steps\": 30,\n  \"sampler\": null,\n  \"scheduler\": null,\n"
            "  \"clip_skip\": null\n}");

  // The initializer follows the declaration order, which is also the key order in the text and the
  // order of the array form read below.
  CivitaiRecommended full{7.5f, 28, "Euler a", "Karras", 2, 832, 1216, "lowres"};
  const std::string text = storage::json::to_compact(full);
  EXPECT_EQ(text, R"({"cfg_scale":7.5,"steps":28,"sampler":"Euler a","scheduler":"Karras","clip_skip":2,)"
                  R"("width":832,"height":1216,"negative_prompt":"lowres"})");
  EXPECT_EQ(from_text<CivitaiRecommended>(text).value(), full);
  EXPECT_EQ(storage::json::from_value<CivitaiRecommended>(storage::json::to_json_value(full)).value(), full);
  EXPECT_EQ(from_text<CivitaiRecommended>(R"([7.5,28,"Euler a","Karras",2,832,1216,"lowres"])").value(), full);

  CivitaiRecommended nan;
  nan.cfg_scale = std::numeric_limits<float>::quiet_NaN();
  // JSON has no NaN, so null is written. The 17 characters compared are exactly {"cfg_scale":null.
  EXPECT_EQ(storage::json::to_compact(nan).substr(0, 17), R"({"cfg_scale":null)");
  CivitaiRecommended point_seven;
  point_seven.cfg_scale = 0.7f;
  // In the tree form the float is widened to a double, which exposes the rounding of 0.7f.
  EXPECT_EQ(storage::json::to_json_value(point_seven)["cfg_scale"].dump(), "0.699999988079071");

  // Missing, null and unknown members are accepted in an object, but a repeated known key is not.
  // The array form needs exactly eight elements: three and nine are both refused, even though each
  // field may be null.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"steps":null,"other":[1]})", true},
      {R"({"height":5,"steps":1})", true},
      {R"({"steps":1,"steps":2})", false},
      {R"({"steps":"30"})", false},
      {R"({"steps":-1})", false},
      {R"({"clip_skip":1.5})", false},
      {R"([1,2,3])", false},
      {R"([null,null,null,null,null,null,null,null])", true},
      {R"([null,null,null,null,null,null,null,null,null])", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<CivitaiRecommended>(c.text).has_value(), c.ok) << c.text;
}

TEST(CivitaiAggregation, FromTheCatalog) {
  testing::FakeCivitai fake;
  testing::LogCapture logs;
  auto r = testing::run_coro(aggregate_recommended_settings(testing::FakeCivitai::kCheckpointVersion, fake.endpoints()));
  ASSERT_TRUE(r.has_value());
  // Two layers are checked: the outer result tells whether the lookup worked, the inner optional
  // whether there was anything to recommend.
  ASSERT_TRUE(r->has_value());
  // Refers into r, which must stay alive and unchanged while rec is read.
  const auto& rec = **r;
  EXPECT_EQ(rec.sampler, "DPM++ 2M Karras");
  EXPECT_EQ(rec.steps, 30u);
  EXPECT_EQ(rec.clip_skip, 2u);
  EXPECT_FLOAT_EQ(*rec.cfg_scale, 7.004f);
  EXPECT_EQ(rec.scheduler, "Karras");
  EXPECT_EQ(rec.width, 832u);
  EXPECT_EQ(rec.height, 1216u);
  EXPECT_EQ(rec.negative_prompt, "lowres, bad anatomy");
  EXPECT_EQ(fake.requests().back().path, "/api/v1/model-versions/2514310");
  EXPECT_TRUE(logs.has("civitai aggregate_recommended_settings"));

  auto missing = testing::run_coro(aggregate_recommended_settings(999, fake.endpoints()));
  // An unknown version is a success without settings here, not a NotFound error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto archived = testing::run_coro(aggregate_recommended_settings(testing::FakeCivitai::kArchivedVersion, fake.endpoints()));
  ASSERT_TRUE(archived.has_value());
  EXPECT_FALSE(archived->has_value());

  fake.trouble("/api/v1/model-versions/5001", testing::FakeCivitai::Trouble::rate_limited);
  auto limited = testing::run_coro(aggregate_recommended_settings(5001, fake.endpoints()));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), client::CivitaiError::RateLimited);

  // Setting a trouble again on the same path replaces the earlier one, so the next request gets a
  // malformed body instead of the rate limit.
  fake.trouble("/api/v1/model-versions/5001", testing::FakeCivitai::Trouble::malformed_json);
  auto bad = testing::run_coro(aggregate_recommended_settings(5001, fake.endpoints()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), client::CivitaiError::BadResponse);
  EXPECT_EQ(logs.field_of("civitai json parse failed", "context"), "aggregate_recommended_settings");
}

}  // namespace
}  // namespace quorva::civitai::sidecar

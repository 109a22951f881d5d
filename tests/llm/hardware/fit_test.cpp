/*
 * Checks how models are scored against the memory and processor figures of a made-up host, so no
 * hardware is read. The curated tests go through the whole path: catalogue entry and SystemCaps
 * give a fit, fits are grouped into tier sections, and sections are written as JSON. The helpers
 * turn a section into catalogue positions and headroom percentages, which lets a test state both
 * the grouping and the order in a few numbers. The last test covers classify_fit, a separate and
 * coarser verdict that works from free RAM and thread count instead of a memory pool.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/curated_fit.hpp"
#include "llm/endpoints.hpp"
#include "llm/hardware/fit.hpp"
#include "storage/json.hpp"

namespace cf = quorva::llm::curated_fit;
namespace hw = quorva::llm::hardware;
using cf::FitPool;
using cf::FitTier;
using hw::GpuClass;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

// Free RAM defaults to 0, and the curated tests leave it there yet still get recommended models,
// because that scoring goes by total RAM. Only the classify_fit cases need to pass free RAM and
// threads.
hw::SystemCaps host(GpuClass gpu_class, std::uint64_t vram, std::uint64_t total_ram, std::uint64_t free_ram = 0,
                    std::uint32_t threads = 8) {
  hw::SystemCaps c;
  c.gpu_class = gpu_class;
  c.vram_bytes = vram;
  c.total_ram_bytes = total_ram;
  c.free_ram_bytes = free_ram;
  c.cpu_threads = threads;
  return c;
}

// Catalogue positions (1-based) of a section's models, in order.
std::vector<int> positions(const cf::CuratedSection& s) {
  // Matches by id, not by address or place in the section. An id that the catalogue lacks adds
  // nothing, so the result comes out shorter and the caller's matcher fails.
  const auto catalog = cf::curated_catalog();
  std::vector<int> out;
  for (const auto& m : s.models) {
    for (std::size_t i = 0; i < catalog.size(); ++i)
      if (catalog[i].id == m.spec.id) out.push_back(static_cast<int>(i) + 1);
  }
  return out;
}

std::vector<int> headrooms(const cf::CuratedSection& s) {
  std::vector<int> out;
  for (const auto& m : s.models) out.push_back(m.fit.breakdown.headroom_pct);
  return out;
}

}  // namespace

TEST(CuratedCatalog, EightEntriesWithTheQuantiserAccount) {
  const auto c = cf::curated_catalog();
  // Must be ASSERT: the lines below index up to c[7], which would read past the end of a shorter
  // catalogue.
  ASSERT_EQ(c.size(), 8u);
  const std::string account = std::string(quorva::llm::Endpoints::kQuantiserAccount) + "/";
  // These are 0-based indexes, whereas positions() counts from 1, so c[3] here is model 4 in the
  // section tests.
  for (int i : {3, 4, 6, 7}) EXPECT_TRUE(c[i].id.starts_with(account)) << c[i].id;
  EXPECT_EQ(c[3].id, account + "Meta-Llama-3.1-8B-Instruct-GGUF:Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(c[7].size_bytes, 44564480000u);
  EXPECT_EQ(c[4].context_default, 16384u);
  EXPECT_EQ(c[1].params_billions, 3.8F);
  EXPECT_EQ(c[0].tagline, "Fast everywhere \xE2\x80\x94 runs on any modern PC");
  for (const auto& e : c) EXPECT_EQ(e.quant, "Q4_K_M");
}

// The gap between 49% and 17% leaves no model in will_work, and the section is then absent rather
// than empty. That is why three sections come back and why tests index them by what is present,
// not by tier.
TEST(CuratedFit, DiscreteGpuWithEightGiB) {
  const auto sections = cf::curated_for_host(host(GpuClass::discrete, 8 * kGiB, 64 * kGiB));
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].tier, FitTier::recommended);
  EXPECT_THAT(positions(sections[0]), ElementsAre(1, 2, 3));
  EXPECT_THAT(headrooms(sections[0]), ElementsAre(80, 56, 49));
  EXPECT_EQ(sections[1].tier, FitTier::tight);
  EXPECT_THAT(positions(sections[1]), ElementsAre(4, 5));
  EXPECT_THAT(headrooms(sections[1]), ElementsAre(17, 15));
  EXPECT_EQ(sections[2].tier, FitTier::over_budget);
  EXPECT_THAT(positions(sections[2]), ElementsAre(6, 7, 8));  // 7 before 8: smaller at equal headroom
  // Headroom is floored at -100. Model 8 is a file of 44564480000 bytes, about five times the 8
  // GiB pool, and would otherwise show a far lower figure.
  EXPECT_THAT(headrooms(sections[2]), ElementsAre(-17, -100, -100));

  const auto& gemma4b = sections[0].models[2];
  EXPECT_EQ(gemma4b.fit.breakdown.pool, FitPool::vram);
  // The percentage comes from the byte counts, not from the rounded figures in the text: 4.0 of
  // 8.0 would read as 50%, but the result is 49%.
  EXPECT_EQ(gemma4b.fit.rationale,
            "2.8 GB model + 0.2 GB KV (ctx 8192) + 1.0 GB runtime = 4.0 GB on 8.0 GB VRAM, 49% headroom");
}

// VRAM is 0 here, so the budget has to come from system RAM, reported under the unified pool. The
// recommended models are matched without regard to order; only their membership is pinned.
TEST(CuratedFit, UnifiedMemoryOfThirtyTwoGiB) {
  const auto sections = cf::curated_for_host(host(GpuClass::unified, 0, 32 * kGiB));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].tier, FitTier::recommended);
  EXPECT_THAT(positions(sections[0]), UnorderedElementsAre(1, 2, 3, 4, 5, 6, 7));
  EXPECT_EQ(sections[1].tier, FitTier::over_budget);
  EXPECT_THAT(positions(sections[1]), ElementsAre(8));
  EXPECT_THAT(headrooms(sections[1]), ElementsAre(-48));
  EXPECT_EQ(sections[1].models[0].fit.breakdown.pool, FitPool::unified);
  EXPECT_THAT(sections[1].models[0].fit.rationale, ::testing::EndsWith("GB unified memory, -48% headroom"));
}

// Shows the tier between the two seen on the 8 GiB card: 41% headroom is will_work, where 49% was
// recommended and 17% tight. A small shortfall keeps its real value, -6, while the larger one
// stops at -100.
TEST(CuratedFit, NoGpuSixteenGiBOfRam) {
  const auto sections = cf::curated_for_host(host(GpuClass::unknown, 0, 16 * kGiB));
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_THAT(positions(sections[0]), UnorderedElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(sections[1].tier, FitTier::will_work);
  EXPECT_THAT(positions(sections[1]), ElementsAre(6));
  EXPECT_THAT(headrooms(sections[1]), ElementsAre(41));
  EXPECT_EQ(sections[2].tier, FitTier::over_budget);
  EXPECT_THAT(positions(sections[2]), ElementsAre(7, 8));
  EXPECT_THAT(headrooms(sections[2]), ElementsAre(-6, -100));
  EXPECT_EQ(sections[0].models[0].fit.breakdown.pool, FitPool::ram);
}

TEST(CuratedFit, PoolChoice) {
  const auto spec = cf::curated_catalog()[0];
  // The VRAM pool needs both a discrete class and a nonzero VRAM figure; integrated classes use
  // total RAM even when they report VRAM. With no figures at all, available_bytes becomes 1, which
  // keeps the headroom division away from zero.
  struct Case {
    const char* label;
    hw::SystemCaps caps;
    FitPool pool;
    std::uint64_t available;
  } cases[] = {
      {"discrete without VRAM figure", host(GpuClass::discrete, 0, 16 * kGiB), FitPool::ram, 16 * kGiB},
      {"AMD discrete", host(GpuClass::amd_discrete, 24 * kGiB, 16 * kGiB), FitPool::vram, 24 * kGiB},
      {"AMD integrated with VRAM reported", host(GpuClass::amd_integrated, 2 * kGiB, 16 * kGiB), FitPool::ram,
       16 * kGiB},
      {"integrated", host(GpuClass::integrated, 2 * kGiB, 8 * kGiB), FitPool::ram, 8 * kGiB},
      {"nothing known", host(GpuClass::unknown, 0, 0), FitPool::ram, 1},
  };
  for (const auto& c : cases) {
    const auto fit = cf::fit_for_host(spec, c.caps);
    EXPECT_EQ(fit.breakdown.pool, c.pool) << c.label;
    EXPECT_EQ(fit.breakdown.available_bytes, c.available) << c.label;
  }
}

// Model 5 precedes model 4 here because its file is smaller. On the 8 GiB card the order is
// reversed, since headroom is compared first and model 4 has 17% against 15%.
TEST(CuratedFit, ZeroFiguresAreOverBudget) {
  const auto sections = cf::curated_for_host(host(GpuClass::unknown, 0, 0));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].tier, FitTier::over_budget);
  EXPECT_EQ(sections[0].models.size(), 8u);
  for (const auto& m : sections[0].models) EXPECT_EQ(m.fit.breakdown.headroom_pct, -100);
  // Headroom ties everywhere: smallest file first.
  EXPECT_THAT(positions(sections[0]), ElementsAre(1, 2, 3, 5, 4, 6, 7, 8));
}

TEST(CuratedFit, AbsurdHostFiguresDoNotWrap) {
  // Multiplying a figure this large by 100 would overflow 64 bits. The expected 99 also shows
  // truncation: the model takes a tiny share of the pool, yet the result is not rounded up to 100.
  const std::uint64_t max = ~0ULL;
  const auto fit = cf::fit_for_host(cf::curated_catalog()[7], host(GpuClass::discrete, max, 0));
  EXPECT_EQ(fit.tier, FitTier::recommended);
  EXPECT_EQ(fit.breakdown.headroom_pct, 99);
}

TEST(CuratedFit, JsonShape) {
  // The total of 1632894976 bytes is about 19.01% of 8589934592, leaving 80.99%, which is cut to
  // 80. The text counts GB in units of 2^30, so 891289600 bytes prints as 0.8. The comparison is
  // on exact text, so field order matters too.
  const auto sections = cf::score_catalog({cf::curated_catalog()[0]}, host(GpuClass::discrete, 8 * kGiB, 0));
  EXPECT_EQ(cf::sections_json(sections),
            R"([{"tier":"recommended","models":[{"spec":{"id":"unsloth/gemma-3-1b-it-GGUF:gemma-3-1b-it-Q4_K_M.gguf",)"
            R"("name":"Gemma 3 1B IT","family":"gemma","publisher":"unsloth","params_billions":1.0,)"
            R"("size_bytes":891289600,"quant":"Q4_K_M","context_default":8192,"vision":false,"thinking":false,)"
            R"("tools":false,"tagline":"Fast everywhere )"
            "\xE2\x80\x94"
            R"( runs on any modern PC"},"fit":{"tier":"recommended","breakdown":{"model_bytes":891289600,)"
            R"("kv_bytes":67108864,"runtime_bytes":674496512,"total_bytes":1632894976,"available_bytes":8589934592,)"
            R"("pool":"vram","headroom_pct":80},"rationale":"0.8 GB model + 0.1 GB KV (ctx 8192) + 0.6 GB runtime = )"
            R"(1.5 GB on 8.0 GB VRAM, 80% headroom"}}]}])");
}

TEST(ClassifyFit, AgainstAvailableRamAndGpu) {
  // Fit compares size with free RAM: 8/16 is comfortable, 10/16 = 0.625 tight, 14/16 = 0.875 may
  // swap. Speed is GiB per thread, where 0.4 is fast, 0.5 and 1.0 are ok and 2.25 is slow. Offload
  // needs a GPU that can hold the model, and counts as two extra threads.
  struct Case {
    const char* label;
    std::uint64_t size;
    hw::SystemCaps caps;
    hw::FitBucket fit;
    hw::SpeedBucket speed;
    bool offload;
  } cases[] = {
      {"half of free RAM", 8 * kGiB, host(GpuClass::unknown, 0, 32 * kGiB, 16 * kGiB, 64), hw::FitBucket::fits_comfortably,
       hw::SpeedBucket::fast, false},
      {"within 85 %", 10 * kGiB, host(GpuClass::unknown, 0, 32 * kGiB, 16 * kGiB, 64), hw::FitBucket::fits_tight,
       hw::SpeedBucket::fast, false},
      {"beyond 85 %", 14 * kGiB, host(GpuClass::unknown, 0, 32 * kGiB, 16 * kGiB, 64), hw::FitBucket::may_swap,
       hw::SpeedBucket::fast, false},
      {"offload adds two", 4 * kGiB, host(GpuClass::discrete, 8 * kGiB, 32 * kGiB, 16 * kGiB, 8),
       hw::FitBucket::fits_comfortably, hw::SpeedBucket::fast, true},  // 4 / 10 = 0.4
      {"no GPU", 4 * kGiB, host(GpuClass::unknown, 0, 32 * kGiB, 16 * kGiB, 8), hw::FitBucket::fits_comfortably,
       hw::SpeedBucket::ok, false},  // 4 / 8 = 0.5
      {"larger than the GPU", 9 * kGiB, host(GpuClass::discrete, 8 * kGiB, 32 * kGiB, 32 * kGiB, 4),
       hw::FitBucket::fits_comfortably, hw::SpeedBucket::slow, false},  // 9 / 4
      {"zero threads divide by one", kGiB, host(GpuClass::unknown, 0, 0, 4 * kGiB, 0), hw::FitBucket::fits_comfortably,
       hw::SpeedBucket::ok, false},
      {"nothing free", 1, host(GpuClass::unknown, 0, 0, 0, 1), hw::FitBucket::may_swap, hw::SpeedBucket::fast, false},
      // 80 % of the largest figure: 85 % of it must not wrap around.
      {"huge free RAM", 14757395258967641292ULL, host(GpuClass::unknown, 0, 0, ~0ULL, 1), hw::FitBucket::fits_tight,
       hw::SpeedBucket::slow, false},
  };
  for (const auto& c : cases) {
    const auto v = hw::classify_fit(c.size, c.caps);
    EXPECT_EQ(v, (hw::FitVerdict{c.fit, c.speed, c.offload})) << c.label;
  }
  EXPECT_EQ(quorva::storage::json::to_compact(hw::FitVerdict{hw::FitBucket::fits_tight, hw::SpeedBucket::ok, true}),
            R"({"fit":"fits_tight","speed":"ok","gpu_offload":true})");
}

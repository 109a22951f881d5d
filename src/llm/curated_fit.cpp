/*
 * Estimates how much memory a model needs on a given machine and ranks a built-in list of models
 * by the result. fit_for_host adds up weights, context cache and runtime overhead, compares the
 * sum with one memory pool and picks a tier. score_catalog applies that to each entry, sorts the
 * results and cuts them into sections, which sections_json writes out through the nested write
 * methods. Nothing is cached: the list is rebuilt and scored anew on each call to
 * curated_for_host.
 */
#include "llm/curated_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "llm/endpoints.hpp"

namespace quorva::llm::curated_fit {

namespace json = storage::json;
using hardware::GpuClass;
using hardware::SystemCaps;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kRuntimeBaseBytes = 512 * kMiB;
constexpr std::uint64_t kRuntimeCapBytes = 1536 * kMiB;

// The three tables are indexed by the numeric value of FitPool or FitTier, so their order must
// match the enumerators. A new enumerator without an entry here would make the lookup read past
// the end.
constexpr std::string_view kPoolNames[] = {"vram", "unified", "ram"};
constexpr std::string_view kPoolLabels[] = {"VRAM", "unified memory", "RAM"};
constexpr std::string_view kTierNames[] = {"recommended", "will_work", "tight", "over_budget"};

// The test is made before the addition because unsigned overflow would wrap to a small number and
// make a huge model look as if it fits.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The zero check keeps the division below from dividing by zero.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Truncating float-to-integer conversion: negative and not-a-number give 0, too large the maximum.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double too large for the result. Converting such a value
  // directly is undefined behaviour, so it is caught before the cast.
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

// Bytes in units of 2^30 with one decimal (printf rounds the exact value, ties to even).
std::string gib_text(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
  return buf;
}

std::string quantised(std::string_view remainder) { return std::string(Endpoints::kQuantiserAccount) + std::string(remainder); }

// Takes the size in MiB and stores bytes, so 850 becomes 891289600. The quantisation is fixed
// here, so an entry with another one needs a new parameter.
CuratedModelSpec entry(std::string id, std::string name, std::string family, std::string publisher, float params,
                       std::uint64_t size_mib, std::uint32_t context, bool vision, bool thinking, bool tools,
                       std::string tagline) {
  return CuratedModelSpec{std::move(id), std::move(name), std::move(family), std::move(publisher), params,
                          size_mib * kMiB, "Q4_K_M", context, vision, thinking, tools, std::move(tagline)};
}

}  // namespace

std::string_view to_string(FitPool value) { return kPoolNames[static_cast<std::size_t>(value)]; }
std::string_view to_string(FitTier value) { return kTierNames[static_cast<std::size_t>(value)]; }
std::string_view pool_label(FitPool value) { return kPoolLabels[static_cast<std::size_t>(value)]; }

void CuratedModelSpec::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("family").string(family);
  w.key("publisher").string(publisher);
  w.key("params_billions").f32(params_billions);
  w.key("size_bytes").unsigned_integer(size_bytes);
  w.key("quant").string(quant);
  w.key("context_default").unsigned_integer(context_default);
  w.key("vision").boolean(vision);
  w.key("thinking").boolean(thinking);
  w.key("tools").boolean(tools);
  w.key("tagline").string(tagline);
  w.end_object();
}

void FitBreakdown::write(json::Writer& w) const {
  w.begin_object();
  w.key("model_bytes").unsigned_integer(model_bytes);
  w.key("kv_bytes").unsigned_integer(kv_bytes);
  w.key("runtime_bytes").unsigned_integer(runtime_bytes);
  w.key("total_bytes").unsigned_integer(total_bytes);
  w.key("available_bytes").unsigned_integer(available_bytes);
  w.key("pool").string(to_string(pool));
  w.key("headroom_pct").integer(headroom_pct);
  w.end_object();
}

void ModelFit::write(json::Writer& w) const {
  w.begin_object();
  w.key("tier").string(to_string(tier));
  // The key is written first and the nested write then supplies its value, so the two calls must
  // stay together.
  w.key("breakdown");
  breakdown.write(w);
  w.key("rationale").string(rationale);
  w.end_object();
}

void ScoredCuratedModel::write(json::Writer& w) const {
  w.begin_object();
  w.key("spec");
  spec.write(w);
  w.key("fit");
  fit.write(w);
  w.end_object();
}

void CuratedSection::write(json::Writer& w) const {
  w.begin_object();
  w.key("tier").string(to_string(tier));
  w.key("models").begin_array();
  for (const auto& m : models) m.write(w);
  w.end_array();
  w.end_object();
}

std::string sections_json(const std::vector<CuratedSection>& sections) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : sections) s.write(w);
  w.end_array();
  return w.take();
}

// The order matters beyond display: the sort in score_catalog is stable, so entries that tie on
// each criterion keep this order.
std::vector<CuratedModelSpec> curated_catalog() {
  // The dash in the taglines is U+2014.
  return {
      entry("unsloth/gemma-3-1b-it-GGUF:gemma-3-1b-it-Q4_K_M.gguf", "Gemma 3 1B IT", "gemma", "unsloth", 1.0F, 850,
            8192, false, false, false, "Fast everywhere \u2014 runs on any modern PC"),
      entry("unsloth/Phi-4-mini-reasoning-GGUF:Phi-4-mini-reasoning-Q4_K_M.gguf", "Phi-4 mini reasoning", "phi",
            "unsloth", 3.8F, 2400, 8192, false, true, true, "Small-footprint reasoning + tools"),
      entry("unsloth/gemma-3-4b-it-GGUF:gemma-3-4b-it-Q4_K_M.gguf", "Gemma 3 4B IT", "gemma", "unsloth", 4.0F, 2900,
            8192, true, false, true, "Balanced quality with vision"),
      entry(quantised("/Meta-Llama-3.1-8B-Instruct-GGUF:Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf"),
            "Llama 3.1 8B Instruct", "llama", "meta-llama", 8.0F, 4900, 8192, false, false, true,
            "Strong all-rounder for chat + tools"),
      entry(quantised("/Qwen2.5-7B-Instruct-GGUF:Qwen2.5-7B-Instruct-Q4_K_M.gguf"), "Qwen 2.5 7B Instruct", "qwen",
            "Qwen", 7.6F, 4700, 16384, false, false, true, "Long-context chat + multilingual"),
      entry("unsloth/gemma-3-12b-it-GGUF:gemma-3-12b-it-Q4_K_M.gguf", "Gemma 3 12B IT", "gemma", "unsloth", 12.0F,
            7300, 8192, true, false, true, "Quality jump \u2014 needs ~10 GB"),
      entry(quantised("/Mistral-Small-24B-Instruct-2501-GGUF:Mistral-Small-24B-Instruct-2501-Q4_K_M.gguf"),
            "Mistral Small 24B Instruct", "mistral", "mistralai", 24.0F, 14300, 8192, false, false, true,
            "Pro-grade quality \u2014 workstation class"),
      entry(quantised("/Llama-3.3-70B-Instruct-GGUF:Llama-3.3-70B-Instruct-Q4_K_M.gguf"), "Llama 3.3 70B Instruct",
            "llama", "meta-llama", 70.0F, 42500, 8192, false, false, true,
            "Flagship quality \u2014 needs 48 GB+ VRAM or 64 GB unified"),
  };
}

// For example, 8 billion parameters, 4900 MiB and a context of 8192 need 4900 + 512 + 1324.5 =
// 6736.5 MiB. With 12 GiB of VRAM that is recommended with 45% headroom; with 8 GiB it exceeds the
// budget of 6553.6 MiB but not the pool, so it is tight with 17%.
ModelFit fit_for_host(const CuratedModelSpec& spec, const SystemCaps& caps) {
  using i128 = __int128;
  using u128 = unsigned __int128;
  const double p = static_cast<double>(spec.params_billions);

  FitBreakdown b;
  // The cache cost is 8 KiB per token for each billion parameters, counted as at least half a
  // billion so that tiny models are not estimated at almost nothing.
  const std::uint64_t kv_per_token = to_u64(std::ceil(std::max(p, 0.5) * 8.0 * 1024.0));
  b.kv_bytes = sat_mul(kv_per_token, spec.context_default);
  // An eighth of the file size, 25 MiB per billion parameters and a base of 512 MiB. For 7300 MiB
  // and 12 billion that makes 1724.5 MiB, which the cap below cuts to 1536.
  const std::uint64_t runtime =
      sat_add(sat_add(spec.size_bytes / 8, to_u64(p * 25.0 * 1024.0 * 1024.0)), kRuntimeBaseBytes);
  b.runtime_bytes = std::min(runtime, kRuntimeCapBytes);
  b.model_bytes = spec.size_bytes;
  b.total_bytes = sat_add(sat_add(b.model_bytes, b.kv_bytes), b.runtime_bytes);

  const bool discrete = caps.gpu_class == GpuClass::discrete || caps.gpu_class == GpuClass::amd_discrete;
  // A discrete card that reports no VRAM falls through to system RAM. This also keeps the VRAM
  // branch from setting a zero divisor for the headroom.
  if (discrete && caps.vram_bytes != 0) {
    b.pool = FitPool::vram;
    b.available_bytes = caps.vram_bytes;
  } else {
    b.pool = caps.gpu_class == GpuClass::unified ? FitPool::unified : FitPool::ram;
    // Unified memory is measured by total RAM too; only the pool name differs. The minimum of 1
    // prevents a division by zero when the RAM size is unknown.
    b.available_bytes = std::max<std::uint64_t>(caps.total_ram_bytes, 1);
  }

  const std::uint64_t budget = to_u64(std::max(0.8 * static_cast<double>(b.available_bytes), 1.0));
  ModelFit fit;
  // The budget is 80% of the pool, so recommended means at most about 56% of it. The product is
  // taken in 128 bits because seven times a very large budget would overflow 64.
  if (static_cast<u128>(b.total_bytes) <= static_cast<u128>(budget) * 7 / 10) fit.tier = FitTier::recommended;
  else if (b.total_bytes <= budget) fit.tier = FitTier::will_work;
  else if (b.total_bytes <= b.available_bytes) fit.tier = FitTier::tight;
  else fit.tier = FitTier::over_budget;

  // Signed 128-bit arithmetic lets the difference go negative and leaves room for the factor of
  // 100. Division truncates toward zero, so a model less than 1% over the pool shows 0% although
  // its tier is over_budget.
  const i128 headroom = (static_cast<i128>(b.available_bytes) - static_cast<i128>(b.total_bytes)) * 100 /
                        static_cast<i128>(b.available_bytes);
  // A model needing three times the pool would give -200, which is held at -100.
  b.headroom_pct = static_cast<std::int32_t>(std::clamp<i128>(headroom, -100, 100));

  // Each figure is rounded on its own, so the shown parts need not add up: the 3.8 billion entry
  // reads 2.3 + 0.2 + 0.9 = 3.5.
  fit.rationale = gib_text(b.model_bytes) + " GB model + " + gib_text(b.kv_bytes) + " GB KV (ctx " +
                  std::to_string(spec.context_default) + ") + " + gib_text(b.runtime_bytes) + " GB runtime = " +
                  gib_text(b.total_bytes) + " GB on " + gib_text(b.available_bytes) + " GB " +
                  std::string(pool_label(b.pool)) + ", " + std::to_string(b.headroom_pct) + "% headroom";
  // The breakdown is copied in last, once the headroom is set; an earlier copy would miss it.
  fit.breakdown = b;
  return fit;
}

std::vector<CuratedSection> score_catalog(const std::vector<CuratedModelSpec>& specs, const SystemCaps& caps) {
  std::vector<ScoredCuratedModel> scored;
  scored.reserve(specs.size());
  for (const auto& spec : specs) scored.push_back({spec, fit_for_host(spec, caps)});
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredCuratedModel& a, const ScoredCuratedModel& b) {
    // Relies on the FitTier enumerators running from best to worst.
    if (a.fit.tier != b.fit.tier) return a.fit.tier < b.fit.tier;
    if (a.fit.breakdown.headroom_pct != b.fit.breakdown.headroom_pct)
      return a.fit.breakdown.headroom_pct > b.fit.breakdown.headroom_pct;
    return a.spec.size_bytes < b.spec.size_bytes;
  });
  std::vector<CuratedSection> sections;
  for (auto& m : scored) {
    // A section opens whenever the tier changes, which gives one section per tier only because the
    // list is already sorted. An empty list gives no sections.
    if (sections.empty() || sections.back().tier != m.fit.tier) sections.push_back({m.fit.tier, {}});
    sections.back().models.push_back(std::move(m));
  }
  return sections;
}

std::vector<CuratedSection> curated_for_host(const SystemCaps& caps) { return score_catalog(curated_catalog(), caps); }

}  // namespace quorva::llm::curated_fit

#pragma once
// The curated catalogue: eight recommended GGUF models, each scored by a memory-budget estimate against the
// host and grouped into sections by how well it fits, best first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/hardware/system_caps.hpp"
#include "storage/json.hpp"

namespace quorva::llm::curated_fit {

struct CuratedModelSpec {
  std::string id;  // hub reference: owner/repository:file
  std::string name;
  std::string family;
  std::string publisher;
  float params_billions = 0;
  std::uint64_t size_bytes = 0;
  std::string quant;
  std::uint32_t context_default = 8192;
  bool vision = false;
  bool thinking = false;
  bool tools = false;
  std::string tagline;

  friend bool operator==(const CuratedModelSpec&, const CuratedModelSpec&) = default;
  void write(storage::json::Writer& w) const;
};

enum class FitPool : std::uint8_t { vram = 0, unified, ram };
enum class FitTier : std::uint8_t { recommended = 0, will_work, tight, over_budget };
std::string_view to_string(FitPool value);
std::string_view to_string(FitTier value);
// As the rationale names it: "VRAM", "unified memory", "RAM".
std::string_view pool_label(FitPool value);

struct FitBreakdown {
  std::uint64_t model_bytes = 0;
  std::uint64_t kv_bytes = 0;
  std::uint64_t runtime_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  FitPool pool = FitPool::ram;
  std::int32_t headroom_pct = 0;  // -100 … 100

  friend bool operator==(const FitBreakdown&, const FitBreakdown&) = default;
  void write(storage::json::Writer& w) const;
};

struct ModelFit {
  FitTier tier = FitTier::over_budget;
  FitBreakdown breakdown;
  std::string rationale;

  friend bool operator==(const ModelFit&, const ModelFit&) = default;
  void write(storage::json::Writer& w) const;
};

struct ScoredCuratedModel {
  CuratedModelSpec spec;
  ModelFit fit;

  void write(storage::json::Writer& w) const;
};

struct CuratedSection {
  FitTier tier = FitTier::recommended;
  std::vector<ScoredCuratedModel> models;

  void write(storage::json::Writer& w) const;
};

// The eight entries, in catalogue order.
std::vector<CuratedModelSpec> curated_catalog();

// The catalogue scored for the host.
std::vector<CuratedSection> curated_for_host(const hardware::SystemCaps& caps);
// Sorted by tier, headroom (most first) and size (smallest first), one section per tier that has models.
std::vector<CuratedSection> score_catalog(const std::vector<CuratedModelSpec>& specs,
                                          const hardware::SystemCaps& caps);
ModelFit fit_for_host(const CuratedModelSpec& spec, const hardware::SystemCaps& caps);

// The JSON array of sections the command and the phones receive.
std::string sections_json(const std::vector<CuratedSection>& sections);

}  // namespace quorva::llm::curated_fit

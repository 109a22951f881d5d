/*
 * Judges LoRA fit by looking the model's base up in one fixed table, and filters whole lists by
 * the same test. The lookup runs from model to LoRA and is not symmetric: an SDXL 1.0 model takes
 * a Pony LoRA, while a Pony model refuses an SDXL 1.0 one. Only a model base that has a row can
 * refuse anything.
 */
#include "image/compatibility.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "diagnostics/text.hpp"

namespace quorva::image::compatibility {
namespace {

struct Row {
  // The views point at string literals; text from a temporary string would dangle, as the table
  // lives until exit.
  std::string_view model;
  std::vector<std::string_view> accepted;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows{
      {"SD 1.5", {"SD 1.5"}},
      {"SDXL 1.0", {"SDXL 1.0", "SDXL Turbo", "SDXL Lightning", "Pony", "Illustrious"}},
      {"SDXL Turbo", {"SDXL 1.0", "SDXL Turbo", "SDXL Lightning"}},
      {"SDXL Lightning", {"SDXL 1.0", "SDXL Turbo", "SDXL Lightning"}},
      {"Pony", {"Pony"}},
      {"Illustrious", {"SDXL 1.0", "Illustrious"}},
      {"Flux.1 S", {"Flux.1 S", "Flux.1 D"}},
      {"Flux.1 D", {"Flux.1 S", "Flux.1 D"}},
      {"SD 3", {"SD 3"}},
  };
  return rows;
}

}  // namespace

bool loras_compatible_with(const std::optional<std::string>& model_base, const std::optional<std::string>& lora_base) {
  if (!model_base || !lora_base) return true;
  const std::string_view m = diagnostics::text::trim(*model_base);
  const std::string_view l = diagnostics::text::trim(*lora_base);
  if (m.empty() || l.empty()) return true;
  for (const auto& row : table()) {
    if (row.model != m) continue;
    // The first matching row decides, so a second row for the same model would never be read.
    return std::find(row.accepted.begin(), row.accepted.end(), l) != row.accepted.end();
  }
  return true;
}

std::vector<state::LoraInfo> compatible_loras(const std::vector<state::LoraInfo>& loras,
                                              const std::optional<std::string>& model_base) {
  std::vector<state::LoraInfo> out;
  for (const auto& l : loras)
    if (loras_compatible_with(model_base, l.base_model)) out.push_back(l);
  return out;
}

}  // namespace quorva::image::compatibility

/*
 * Settles the question on the first signal that gives an answer: size, then label, then id.
 */
#include "image/flux_unet.hpp"

#include <cstdint>
#include <string>

#include "diagnostics/text.hpp"
#include "image/format.hpp"

namespace quorva::image::flux_companions {

bool is_flux_unet_only(const state::ImageModelInfo& model) {
  constexpr std::uint64_t kWithEncoders = 14ULL << 30;
  if (model.size_bytes >= kWithEncoders) return false;
  if (model.base_model) {
    const std::string label = format::ascii_lower(diagnostics::text::trim(*model.base_model));
    // A non-blank label is final: "sdxl" gives false even when the id contains "flux1-dev".
    if (!label.empty()) return format::is_flux_base_model_label(label);
  }
  return format::has_strong_flux_filename(format::ascii_lower(model.id));
}

}  // namespace quorva::image::flux_companions

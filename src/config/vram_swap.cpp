/*
 * Maps VramSwapMode to its settings text and back, both ways through the one table kTexts.
 */
#include "config/vram_swap.hpp"

namespace quorva::config::vram_swap {
namespace {
// Indexed by the enum's numeric value, so the order must follow VramSwapMode: 1 is
// "force_coexist".
constexpr std::string_view kTexts[] = {"auto", "force_coexist", "force_swap"};
}

std::string_view to_string(VramSwapMode mode) { return kTexts[static_cast<std::size_t>(mode)]; }

void write(storage::json::Writer& w, VramSwapMode mode) { w.string(to_string(mode)); }

storage::json::Result<VramSwapMode> read(const storage::json::Reader& rd, const storage::json::Node& node) {
  auto idx = rd.variant(node, kTexts);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<VramSwapMode>(*idx);
}

}  // namespace quorva::config::vram_swap

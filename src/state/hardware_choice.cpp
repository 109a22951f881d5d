/*
 * Turns a hardware choice into its text and reads it back from JSON through one table, so both
 * directions share the same spelling.
 */
#include "state/hardware_choice.hpp"

namespace quorva::state {
namespace {
// Indexed by the enum's value, so the order must follow HardwareChoice.
constexpr std::string_view kTexts[] = {"auto", "embedded"};
}

std::string_view to_string(HardwareChoice choice) { return kTexts[static_cast<std::size_t>(choice)]; }

storage::json::Result<HardwareChoice> read_hardware_choice(const storage::json::Reader& rd,
                                                           const storage::json::Node& node) {
  auto idx = rd.variant(node, kTexts);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<HardwareChoice>(*idx);
}

}  // namespace quorva::state

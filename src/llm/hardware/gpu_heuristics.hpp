#pragma once
// Reading an AMD GPU's name from the PCI device list, and telling an APU's integrated Radeon from a card.

#include <optional>
#include <string>
#include <string_view>

namespace quorva::llm::hardware::gpu_heuristics {

// The name of the first AMD display controller in `lspci -nn` output: the text after the second ":" up to
// the last "[" (the PCI ids), trimmed. Nothing when no line names one.
std::optional<std::string> parse_amd_name_from_lspci(std::string_view lspci_output);

// True for names of integrated Radeon graphics (an APU), false for discrete cards and non-AMD names.
bool looks_amd_integrated(std::string_view name);

}  // namespace quorva::llm::hardware::gpu_heuristics

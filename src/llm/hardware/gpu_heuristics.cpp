/*
 * Works on text alone: one function walks a PCI listing line by line to extract a GPU name, the
 * other sorts such a name by the words it contains. Both match against a lower-cased copy, so
 * every word in the tables must be lower case. The extracted name keeps its original spelling.
 */
#include "llm/hardware/gpu_heuristics.hpp"

#include <algorithm>
#include <array>

#include "llm/metadata/filename.hpp"

namespace quorva::llm::hardware::gpu_heuristics {

namespace {

using metadata::filename::ascii_lower;
using metadata::filename::trim;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

constexpr std::array<std::string_view, 3> kDisplayClasses = {"vga compatible controller", "3d controller",
                                                             "display controller"};
constexpr std::array<std::string_view, 4> kAmdVendors = {"[amd/ati]", "[amd]", "advanced micro devices", "radeon"};
constexpr std::array<std::string_view, 8> kApuModels = {"radeon 610m", "radeon 660m", "radeon 680m",
                                                        "radeon 740m", "radeon 760m", "radeon 780m",
                                                        "radeon 880m", "radeon 890m"};

std::string_view trim_end_spaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> parse_amd_name_from_lspci(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string lower = ascii_lower(line);
    // Both tests are needed: the vendor words alone would also match AMD bridges and audio
    // devices, the class words alone other vendors' GPUs.
    if (!contains_any(lower, kDisplayClasses) || !contains_any(lower, kAmdVendors)) continue;

    // "03:00.0 VGA compatible controller [0300]: <vendor> <product> [1002:744c] (rev c8)"
    std::string_view description = line;
    const auto first = line.find(':');
    if (first != std::string_view::npos) {
      const auto second = line.find(':', first + 1);
      if (second != std::string_view::npos) description = line.substr(second + 1);
    }
    description = trim(description);
    std::string_view name = description;
    // Cutting at the last bracket keeps earlier ones: "Navi 31 [Radeon RX 7900 XTX] [1002:744c]
    // (rev c8)" becomes "Navi 31 [Radeon RX 7900 XTX]". Without a bracket the whole description is
    // the name.
    if (const auto bracket = description.rfind('['); bracket != std::string_view::npos) {
      name = trim(trim_end_spaces(description.substr(0, bracket)));
    }
    name = trim(name);
    // A matching line that leaves no name does not end the search; the next line is tried.
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

bool looks_amd_integrated(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (!contains(n, "amd") && !contains(n, "radeon") && !contains(n, "ryzen")) return false;
  if (contains(n, "radeon graphics") || contains(n, "radeon(tm) graphics")) return true;
  // "vega" alone is not enough, because discrete cards carry it too: "Radeon RX Vega 64" has
  // neither extra word and ends up false.
  if (contains(n, "vega") && (contains(n, "graphics") || contains(n, "(tm)"))) return true;
  if (contains(n, "ryzen") && contains(n, "graphics")) return true;
  return contains_any(n, kApuModels);
}

}  // namespace quorva::llm::hardware::gpu_heuristics

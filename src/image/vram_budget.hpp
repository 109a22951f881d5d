#pragma once
// Estimates, in MiB, of what an image model needs in video memory and in host memory while loading, of what
// the resident language model holds, and their comparison with what the machine reports: a fit tier per
// listed model and a verdict just before the resident image server starts. Fixed rules; nothing measures a
// running process. Every quantity is MiB (bytes >> 20) and every sum saturates.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/settings.hpp"
#include "image/state/types.hpp"
#include "image/vram_swap.hpp"
#include "llm/endpoints.hpp"
#include "storage/json.hpp"

namespace quorva::image::vram_budget {

inline constexpr std::uint64_t kFluxHeadroomMib = 5120;
inline constexpr std::uint64_t kDefaultHeadroomMib = 3072;
inline constexpr std::uint64_t kT5xxlDefaultMib = 5120;
inline constexpr std::uint64_t kClipLDefaultMib = 246;
inline constexpr std::uint64_t kVaeDefaultMib = 168;
inline constexpr std::uint64_t kT5xxlHostDefaultMib = 9728;
inline constexpr std::uint64_t kTightMarginMib = 1024;
inline constexpr std::uint64_t kHostRamMarginMib = 2048;
inline constexpr std::uint64_t kLlmOverheadMib = 512;

enum class ImageFitTier : std::uint8_t { fits = 0, tight = 1, too_big = 2, unknown = 3 };
std::string_view to_string(ImageFitTier tier);

struct ImageModelFit {
  std::uint64_t image_footprint_mib = 0;
  std::uint64_t llm_footprint_mib = 0;
  std::optional<std::uint64_t> total_vram_mib;  // written as null when unknown
  ImageFitTier tier = ImageFitTier::unknown;
  std::optional<std::uint64_t> max_llm_mib;  // too_big only
  friend bool operator==(const ImageModelFit&, const ImageModelFit&) = default;
  void write(storage::json::Writer& w) const;
};

namespace verdict {
struct Fits {
  std::uint64_t total_vram_mib, image_mib, llm_mib;
  friend bool operator==(const Fits&, const Fits&) = default;
};
struct VramUnknown {
  std::uint64_t image_mib, llm_mib;
  friend bool operator==(const VramUnknown&, const VramUnknown&) = default;
};
struct VramTooSmall {
  std::uint64_t total_vram_mib, image_mib, llm_mib, max_llm_mib;
  friend bool operator==(const VramTooSmall&, const VramTooSmall&) = default;
};
struct HostRamTooSmall {
  std::uint64_t available_ram_mib, image_host_mib, llm_mib, needed_ram_mib;
  friend bool operator==(const HostRamTooSmall&, const HostRamTooSmall&) = default;
};
}  // namespace verdict
using WarmBudgetVerdict = std::variant<verdict::Fits, verdict::VramUnknown, verdict::VramTooSmall,
                                       verdict::HostRamTooSmall>;

// What the machine reported once: total and free VRAM (none: unknown) and the swap setting. A list of
// models is judged against one snapshot.
struct MachineSnapshot {
  std::optional<std::uint64_t> total_vram_mib;
  std::optional<std::uint64_t> free_vram_mib;
  vram_swap::VramSwapMode swap_mode = vram_swap::VramSwapMode::auto_;
};
// Two nvidia-smi queries (500 ms each). Blocking.
MachineSnapshot probe_machine(const llm::Endpoints& endpoints, vram_swap::VramSwapMode mode);
// The same on the blocking pool.
boost::asio::awaitable<MachineSnapshot> probe_machine_async(llm::Endpoints endpoints, vram_swap::VramSwapMode mode);

std::uint64_t estimate_image_footprint_mib(const config::DownloadPaths& paths, std::string_view model_id,
                                           state::ImageModelKind kind, std::uint64_t model_size_bytes);
std::uint64_t estimate_image_host_ram_footprint_mib(const config::DownloadPaths& paths, std::string_view model_id,
                                                    state::ImageModelKind kind, std::uint64_t model_size_bytes);
// `ctx`: the context length the running server was started with.
std::uint64_t estimate_resident_llm_footprint_mib(const std::optional<std::filesystem::path>& llm_path,
                                                  std::uint32_t ctx);
// The context length of a server started now for that model, from the settings' runtime record and the
// model's sidecar.
std::uint32_t running_ctx(const config::DesktopSettings& settings, const std::filesystem::path& llm_path);

// MemAvailable of /proc/meminfo in MiB; none when unreadable or 0.
std::optional<std::uint64_t> probe_available_ram_mib();

// Whether the language model counts as swapped out while this image model runs.
bool llm_swapped_out(const config::DownloadPaths& paths, std::string_view model_id, const MachineSnapshot& machine);

ImageModelFit image_model_fit(const config::DownloadPaths& paths, std::string_view model_id,
                              state::ImageModelKind kind, std::uint64_t model_size_bytes,
                              std::uint64_t llm_footprint_mib, const MachineSnapshot& machine);

WarmBudgetVerdict preflight_warm_budget(const config::DownloadPaths& paths, std::string_view model_id,
                                        state::ImageModelKind kind, const std::filesystem::path& model_path,
                                        std::uint64_t llm_footprint_mib, const MachineSnapshot& machine,
                                        std::optional<std::uint64_t> available_ram_mib);

}  // namespace quorva::image::vram_budget

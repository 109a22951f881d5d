#pragma once
// The three Flux companion files (VAE, CLIP-L, T5-XXL) a bare Flux diffusion model needs beside it: where
// they live (directly in the image models directory), whether they are there, and which installed models
// need them. Their installer is flux_companions/installer.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "image/endpoints.hpp"
#include "image/flux_unet.hpp"
#include "image/state/types.hpp"
#include "storage/json.hpp"

namespace quorva::image::flux_companions {

// In the order of installation and of every list.
enum class FluxCompanion : std::uint8_t { Vae, ClipL, T5xxl };
inline constexpr std::array<FluxCompanion, 3> kAllCompanions{FluxCompanion::Vae, FluxCompanion::ClipL,
                                                             FluxCompanion::T5xxl};

std::string_view label(FluxCompanion slot);      // "vae", "clip_l", "t5xxl"
std::string_view file_name(FluxCompanion slot);  // the name in the image models directory
// Used for the missing-bytes estimate, the overall totals and the totals a download has not reported yet.
std::uint64_t expected_size(FluxCompanion slot);
// "<repository>:<file>" on the hub, from the endpoints' companion repositories.
std::string install_reference(FluxCompanion slot, const Endpoints& endpoints);

struct FluxCompanionStatus {
  bool vae_installed = false;
  bool clip_l_installed = false;
  bool t5xxl_installed = false;
  std::uint64_t total_missing_bytes = 0;  // saturating sum of the missing slots' expected sizes
  bool has_flux_unet_only_model = false;

  friend bool operator==(const FluxCompanionStatus&, const FluxCompanionStatus&) = default;
  void write(storage::json::Writer& w) const;  // keys in declaration order
};

// The slot's file is a regular file (links followed) in the image models directory of `paths`.
bool is_installed(FluxCompanion slot, const config::DownloadPaths& paths);
std::filesystem::path final_path(FluxCompanion slot, const config::DownloadPaths& paths);

// Never fails: an unreadable directory reads as missing, a failed model scan as no UNet-only model.
// The file tests and the model scan run on the blocking pool.
boost::asio::awaitable<FluxCompanionStatus> status(config::DownloadPaths paths);
// The status without the model scan, for callers already on a blocking thread.
FluxCompanionStatus files_status(const config::DownloadPaths& paths);

// The slots whose flag is false, in slot order.
std::vector<FluxCompanion> missing_companions(const FluxCompanionStatus& status);

// is_flux_unet_only: image/flux_unet.hpp.

// Whether the installed model of that id (the first listed whose id matches) needs the companions; false
// when none matches. Lists the models on the blocking pool.
boost::asio::awaitable<bool> model_needs_companions(config::DownloadPaths paths, std::string model_id);

}  // namespace quorva::image::flux_companions

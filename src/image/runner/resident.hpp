#pragma once
// The generation driver's view of the resident sd-server: whether its program exists, the warm state, the
// wait for a warm of the same model, and the one generation call. Until the resident server lands, no
// server is ever resident, so every generation takes the one-shot lane.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "image/image_backend_error.hpp"
#include "image/photomaker.hpp"
#include "image/state/types.hpp"

namespace quorva::image::runner::resident {

std::optional<std::filesystem::path> discover_server_binary();
bool server_lane_available();
bool model_present();
bool warming();
std::optional<std::string> warming_model_id();
std::optional<std::pair<std::filesystem::path, state::ImageModelKind>> resolve_model_for_warm(
    const config::DownloadPaths& paths, std::string_view model_id);
boost::asio::awaitable<bool> is_warm_for(std::string model_id);
boost::asio::awaitable<void> await_warm_settle_for(std::string model_id, std::chrono::seconds limit);

struct Prepared {
  std::string model_id;
  state::ImageModelKind kind = state::ImageModelKind::Other;
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0.0F;
  std::int64_t seed = 0;
  std::optional<std::string> sampler;
  std::optional<std::string> scheduler;
  std::vector<config::ImageLoraBinding> loras;
  photomaker::AnchorBackend anchor_backend = photomaker::AnchorBackend::None;
  std::optional<std::uint32_t> pm_style_strength;
  std::filesystem::path output_path;
};

// An image, or an error, or neither: the server could not be reached.
struct Outcome {
  std::optional<state::GeneratedImage> image;
  std::optional<ImageBackendError> error;
};

boost::asio::awaitable<Outcome> generate(Prepared prepared, const std::optional<photomaker::PhotoMakerRun>& run,
                                         std::shared_ptr<std::atomic<bool>> cancel,
                                         std::function<void(const state::ImageGenerationProgress&)> progress);

}  // namespace quorva::image::runner::resident

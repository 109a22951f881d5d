#pragma once
// The resident-server lane: the txt2img request to the warm sd-server, its client, and the one exchange that
// turns the reply into a PNG under the outputs folder (or says why not, so the driver can fall back to
// sd-cli).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/image_backend_error.hpp"
#include "image/runner/prepared_generation.hpp"
#include "image/state/types.hpp"
#include "runtime/http/options.hpp"

namespace quorva::image::runner::server_lane {

inline constexpr std::string_view kTxt2ImgPath = "/sdapi/v1/txt2img";
inline constexpr std::string_view kLorasPath = "/sdapi/v1/loras";

struct ServerLoraEntry {
  // The LoRA's file name relative to the server's LoRA folder, as its LoRA list names it.
  std::string path;
  float multiplier = 1.0F;
  friend bool operator==(const ServerLoraEntry&, const ServerLoraEntry&) = default;
};

struct Txt2ImgBody {
  std::string prompt;
  std::string negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0.0F;
  std::int64_t seed = 0;
  std::optional<std::string> sampler_name;
  std::optional<std::string> scheduler;
  std::vector<ServerLoraEntry> lora;  // left out when empty
  std::optional<std::vector<std::string>> pm_id_images;
  std::optional<std::uint32_t> pm_style_strength;

  friend bool operator==(const Txt2ImgBody&, const Txt2ImgBody&) = default;
  // One compact JSON object, keys in the order above; a non-finite cfg_scale is null.
  std::string to_json() const;
};

// No proxy (the environment's neither), the endpoints' connect and whole-request limits.
runtime::http::Options build_client(const Endpoints& endpoints);

// "path" is each LoRA's id as the prepared generation holds it; generate_via_server puts the file names
// there first.
Txt2ImgBody build_txt2img_body(const PreparedGeneration& prepared, const std::optional<std::string>& identity_image_b64);

// Why the lane gave no image: the server could not be reached (no error), or one of generation_failed,
// out_of_memory, io, cancelled.
struct ServerLaneFailure {
  std::optional<ImageBackendError> error;
  bool unavailable() const { return !error.has_value(); }
  friend bool operator==(const ServerLaneFailure&, const ServerLaneFailure&) = default;
};
using ServerLaneResult = std::expected<state::GeneratedImage, ServerLaneFailure>;

using ProgressCallback = std::function<void(const state::ImageGenerationProgress&)>;

// One generation on the resident server at the image endpoints' port. `run_dir` is the face-anchor run (its
// "ref.png" becomes the PhotoMaker identity image); `cancel`, when given, is read before sending and after
// the reply. The kept LoRAs are sent by file name, after a GET of the server's LoRA list (which makes it
// read its folder again). Leaves no file behind on failure.
boost::asio::awaitable<ServerLaneResult> generate_via_server(ImageHandle image, PreparedGeneration prepared,
                                                             config::DownloadPaths paths,
                                                             std::optional<std::filesystem::path> run_dir,
                                                             std::shared_ptr<std::atomic<bool>> cancel,
                                                             ProgressCallback progress);

}  // namespace quorva::image::runner::server_lane

#pragma once
// Making an image: finding the one-shot runner (sd-cli), the runner status the window and phones see, the
// memory pre-check of an activation, the generation driver with its two lanes (the resident sd-server when it
// already holds the model, else one sd-cli process per image) and the one entry a generation goes through.
//
// Settings come from the caller's live copy, taken when the generation starts; the image side's places and
// waits, the resident server and the resource directory from the image context.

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
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/image_backend_error.hpp"
#include "image/photomaker.hpp"
#include "image/presets.hpp"
#include "image/state/types.hpp"
#include "llm/endpoints.hpp"
#include "runtime/io_runtime.hpp"

namespace quorva::image::runner {

// The upstream project of both runner programs.
inline constexpr std::string_view kRunnerSource = "leejet/stable-diffusion.cpp";
inline constexpr std::string_view kRunnerVariable = "QUORVA_IMAGE_RUNNER";
inline constexpr std::uint32_t kRunnerWalkDepth = 4;
// Decoded size limit of a face image.
inline constexpr std::size_t kMaxFaceImageBytes = 8 * 1024 * 1024;
// sd-server clamps steps to this; a longer run goes to sd-cli.
inline constexpr std::uint32_t kServerMaxSteps = 100;

using ProgressCallback = std::function<void(const state::ImageGenerationProgress&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using GenerationResult = std::expected<state::GeneratedImage, ImageBackendError>;
using photomaker::AnchorBackend;

// What one generation needs of its caller.
struct GenerationContext {
  config::DesktopSettings settings;       // the live settings when the generation starts
  runtime::IoRuntime* runtime = nullptr;  // where a dropped face-anchor run is cleaned up
  llm::Endpoints gpu_tools;               // where nvidia-smi is looked up (the memory guard)
  ImageHandle image;                      // the places, waits and resident server
};

// The driver's resolved generation, as the one-shot lane turns it into a command line.
struct OneShotPlan {
  presets::SelectedModel model;
  state::ImageGenerationRequest request;  // effective: presets applied, sizes clamped
  std::string prompt;                     // LoRA tags removed; the kept LoRAs are appended to it here
  std::vector<config::ImageLoraBinding> loras;
  std::int64_t seed = 0;
  AnchorBackend backend = AnchorBackend::None;
  std::optional<std::filesystem::path> run_dir;  // the face-anchor run, when one exists
  std::optional<std::uint32_t> pm_style_strength;
  std::string output_id;
  std::filesystem::path output_path;
};

class StableDiffusionCppRunner {
 public:
  // Absent when only the resident server program exists: the one-shot lane is then unavailable.
  std::optional<std::filesystem::path> cli_path;

  // The environment variable, the fixed places, then a walk below <app data>/image/bin; without a one-shot
  // runner, a runner without `cli_path` when sd-server is there, else engine_unavailable.
  static std::expected<StableDiffusionCppRunner, ImageBackendError> discover(const ImageContext& image);

  // One generation of a validated request (at most twice per request: the retry skips the face anchor).
  boost::asio::awaitable<GenerationResult> generate_inner(state::ImageGenerationRequest request,
                                                          ProgressCallback progress,
                                                          std::optional<std::string> active_model_id,
                                                          CancelFlag cancel, bool skip_face_anchor,
                                                          const GenerationContext& context) const;

  // The one-shot lane: one sd-cli process for `plan`. `run` is the face-anchor run, removed on every end.
  boost::asio::awaitable<GenerationResult> generate_one_shot(OneShotPlan plan,
                                                             std::optional<photomaker::PhotoMakerRun> run,
                                                             ProgressCallback progress, CancelFlag cancel,
                                                             const config::DownloadPaths& paths,
                                                             const Endpoints& limits) const;
};

// The candidates of the fixed places and the walk, in test order (the environment variable not included).
std::vector<std::filesystem::path> runner_candidates(const ImageContext& image);

state::ImageRunnerStatus runner_status(const ImageContext& image);

// A refusal of the image model's activation beside the loaded language model (`llm_path`); none when it
// fits, the verdict is unknown or the model is not installed. Probes the GPU: blocking.
std::optional<ImageBackendError> preflight_active_oom(const config::DesktopSettings& settings,
                                                      std::string_view model_id,
                                                      const std::optional<std::filesystem::path>& llm_path,
                                                      const llm::Endpoints& gpu_tools = {});

// The resolution PhotoMaker was trained at: the longer side at most 1024, both multiples of 64.
std::pair<std::uint32_t, std::uint32_t> clamp_photomaker_resolution(std::uint32_t width, std::uint32_t height);

// Shortest decimal text of a float that reads back the same ("0.8", "1", "7", "4.5").
std::string shortest_float(float value);

// sd-cli's arguments for `plan`, paths as the file system's own bytes (LD_LIBRARY_PATH and the program are the
// lane's). A Flux model without its companions: flux_companions_missing with the missing slots.
std::expected<std::vector<std::string>, ImageBackendError> build_cli_args(const config::DownloadPaths& paths,
                                                                          const OneShotPlan& plan);

// The one entry: completes the LoRAs from the settings, validates, finds the runner and generates, retrying
// once without the face anchor after a runner assertion. The caller bounds it in time; dropping it kills
// the runner and wipes the run and a partly written output.
boost::asio::awaitable<GenerationResult> generate_image_with_progress_for_active_cancellable(
    state::ImageGenerationRequest request, std::optional<std::string> active_model_id, ProgressCallback progress,
    CancelFlag cancel, GenerationContext context);

}  // namespace quorva::image::runner

#pragma once
// The resident image server (sd-server): at most one, on 127.0.0.1 at the endpoints' port, loaded with the
// active image model. Finding the program, its command line, the warm (start, switch, readiness), teardown,
// and the warm state the runner status and the driver read.
// Its slot, locks and markers live in the image context (image/runner/server_state.hpp has the lock order).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/image_backend_error.hpp"
#include "image/runner/server_state.hpp"
#include "image/state/types.hpp"
#include "llm/endpoints.hpp"

namespace quorva::image::runner::server_supervisor {

inline constexpr std::string_view kLogTarget = "image.runner.server";
inline constexpr std::string_view kProgramName = "sd-server";
inline constexpr std::string_view kReadyPath = "/sdapi/v1/samplers";

// From the two flags.
ImageWarmState warm_state(const ImageContext& image);

// The variable the endpoints name (an existing regular file), else the first regular file "sd-server" in:
// <app data>/image/bin, R/binaries/sd-runner, R/sd-runner, E, E/sd-runner, E/binaries/sd-runner,
// G/binaries/sd-runner (R the resource directory when known, E the running program's directory, G its
// grandparent).
std::optional<std::filesystem::path> discover_server_binary(const ImageContext& image);
bool server_lane_available(const ImageContext& image);

// The installed model with a matching id: its file and kind.
std::optional<std::pair<std::filesystem::path, state::ImageModelKind>> resolve_model_for_warm(
    const config::DownloadPaths& paths, std::string_view model_id);

// flux_companions_missing ("vae,clip_l,t5xxl" order, only the missing ones) for a Flux model without them.
std::expected<std::vector<std::string>, ImageBackendError> build_server_args(const config::DownloadPaths& paths,
                                                                           std::string_view model_id,
                                                                           state::ImageModelKind kind,
                                                                           const std::filesystem::path& model_path,
                                                                           std::uint16_t port);

void begin_warming(ImageContext& image, std::string_view model_id);
// Clears the warm markers and wakes every waiter.
void settle_warming(ImageContext& image);
std::optional<std::string> warming_model_id(ImageContext& image);

// What a warm reads besides the model: the live settings (folders, swap mode, the language model's context)
// and where the GPU tools are, for the memory verdict, which only logs.
struct WarmContext {
  config::DesktopSettings settings;
  llm::Endpoints llm_endpoints;
};

// Starts (or keeps) the resident server for this model. The caller resolved the model and called
// begin_warming. engine_unavailable when no program, the port is taken, the start fails, the server never
// becomes ready or its process exits first; cancelled when a teardown came during the warm;
// flux_companions_missing from the command line.
boost::asio::awaitable<std::expected<void, ImageBackendError>> warm_for_model(
    ImageHandle image, std::string model_id, std::filesystem::path model_path, state::ImageModelKind kind,
    std::optional<std::filesystem::path> llm_model_file, WarmContext context);

// The resident server was warmed for exactly this id (bytes compared).
boost::asio::awaitable<bool> is_warm_for(ImageHandle image, std::string model_id);
// Returns once no warm of this model is in progress, the server is warm for it, or the time is up.
boost::asio::awaitable<void> await_warm_settle_for(ImageHandle image, std::string model_id,
                                                   std::chrono::milliseconds timeout);
// Clears the slot when its process has exited.
boost::asio::awaitable<void> reap_if_dead(ImageHandle image);
boost::asio::awaitable<void> teardown(ImageHandle image);

// Quit path: takes the resident server's slot (blocking this thread), starts killing a recorded server
// without waiting for it, clears the warm flag, empties the slot and wakes every task waiting for a warm-up.
// Only for threads outside the async run time (the main thread).
void teardown_blocking(ImageContext& image);

}  // namespace quorva::image::runner::server_supervisor

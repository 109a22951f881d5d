#pragma once
// Removes one installed image model or LoRA file with its catalog and defaults sidecars. The overrides and
// LoRA metadata sidecars stay; callers clean those and serialise this against generation or installation.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>

#include "image/image_backend_error.hpp"

namespace quorva::image::runner {

// model_not_found when the file does not exist, io when it cannot be removed (then nothing else is touched);
// the sidecar removals are best-effort. Runs the removals on the blocking pool.
boost::asio::awaitable<std::expected<void, ImageBackendError>> delete_image_asset(std::filesystem::path path);

// The same, on the calling thread.
std::expected<void, ImageBackendError> delete_image_asset_blocking(const std::filesystem::path& path);

}  // namespace quorva::image::runner

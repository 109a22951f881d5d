#include "image/runner/delete_image_asset.hpp"

#include <cerrno>
#include <unistd.h>

#include "image/asset_path.hpp"
#include "runtime/blocking.hpp"

namespace quorva::image::runner {

std::expected<void, ImageBackendError> delete_image_asset_blocking(const std::filesystem::path& path) {
  // unlink, not std::filesystem::remove: a directory at the path must fail, never be removed.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(ImageBackendError::Kind::ModelNotFound);
    return std::unexpected(ImageBackendError::Kind::Io);
  }
  std::error_code ignored;
  std::filesystem::remove(asset_path::civitai_sidecar_path(path), ignored);
  std::filesystem::remove(asset_path::user_defaults_path(path), ignored);
  return {};
}

boost::asio::awaitable<std::expected<void, ImageBackendError>> delete_image_asset(std::filesystem::path path) {
  co_return co_await runtime::blocking([&] { return delete_image_asset_blocking(path); });
}

}  // namespace quorva::image::runner

/*
 * Tells whether the PhotoMaker weights are in place and fit the active model, and installs or
 * removes them. The disk has the last word on whether they are there: a removal looks again
 * afterwards, and an install without sources is decided by that look alone. Disk work runs on the
 * blocking pool, after the awaits have gathered copies of the settings and the model id.
 */
#include "operations/image_assets/photomaker.hpp"

#include <utility>

#include "image/context.hpp"
#include "image/presets.hpp"
#include "image/weight_install.hpp"
#include "runtime/blocking.hpp"

namespace quorva::operations::image_assets {
namespace asio = boost::asio;
namespace pm = image::photomaker;
using image::ImageBackendError;

asio::awaitable<bool> photomaker_weights_installed() {
  co_return co_await runtime::blocking([] { return pm::is_v1_installed(); });
}

PhotoMakerStatus photomaker_status_for(const config::DownloadPaths& paths, const std::optional<std::string>& active,
                                       bool installed) {
  PhotoMakerStatus st;
  st.installed = installed;
  // Both model answers are resolved without regard to `installed`, so a model can be supported
  // while the weights are still missing.
  st.supported = pm::resolve_anchor_backend(paths, active) != pm::AnchorBackend::None;
  st.active_family_sdxl = pm::resolve_active_family(paths, active) == image::state::ImageModelKind::StableDiffusionXl;
  return st;
}

asio::awaitable<PhotoMakerStatus> photomaker_status(const Context& context, PhotoMakerStatusRequest request) {
  std::optional<std::string> cell_id;
  // The id is copied and the read guard released at the end of this block, before the next await.
  // Without a cell the id stays empty; the settings' id does not step in.
  if (request.active == ActiveModelFrom::state_cell && context.active_image_model_id) {
    auto guard = co_await context.active_image_model_id->read();
    cell_id = *guard;
  }
  const auto settings = co_await live_settings(context);
  co_return co_await runtime::blocking([&] {
    const auto active = request.active == ActiveModelFrom::state_cell
                            ? cell_id
                            : image::presets::active_image_model_id_from_settings(settings);
    // A caller that already knows the answer, as after a removal, passes it and spares the disk
    // lookup.
    const bool installed = request.installed ? *request.installed : pm::is_v1_installed();
    return photomaker_status_for(settings.download_paths, active, installed);
  });
}

asio::awaitable<std::expected<PhotoMakerInstalled, ImageBackendError>> install_photomaker(
    const Context& context, PhotoMakerInstall request) {
  // The weights are looked up here only when the caller asked to stop; otherwise the install goes
  // straight on.
  if (request.stop_when_present && co_await photomaker_weights_installed())
    co_return PhotoMakerInstalled::already_present;
  if (auto sources = image::weight_install::sources_of(context.image->endpoints)) {
    auto installed = co_await pm::install_v1_with_progress(context.image, std::move(request.on_progress),
                                                           std::move(*sources));
    if (!installed) co_return std::unexpected(installed.error());
    co_return PhotoMakerInstalled::installed;
  }
  if (co_await photomaker_weights_installed()) {
    // One report of 1 of 1 closes the progress display although nothing was fetched. The answer is
    // `installed`, since already_present belongs to stop_when_present.
    if (request.on_progress) request.on_progress(pm::InstallProgress{"verifying", 1, 1});
    co_return PhotoMakerInstalled::installed;
  }
  co_return std::unexpected(ImageBackendError(ImageBackendError::Kind::Network));
}

asio::awaitable<PhotoMakerRemoval> uninstall_photomaker(const Context&) {
  auto removed = co_await pm::uninstall_v1();
  PhotoMakerRemoval out;
  // Looked up whether or not the removal worked, so `installed` tells what is on disk even beside
  // an error.
  out.installed = co_await photomaker_weights_installed();
  if (!removed) out.error = removed.error();
  co_return out;
}

}  // namespace quorva::operations::image_assets

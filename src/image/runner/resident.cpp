#include "image/runner/resident.hpp"

#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/format.hpp"

namespace quorva::image::runner::resident {

std::optional<std::filesystem::path> discover_server_binary() { return std::nullopt; }
bool server_lane_available() { return discover_server_binary().has_value(); }
bool model_present() { return false; }
bool warming() { return false; }
std::optional<std::string> warming_model_id() { return std::nullopt; }

std::optional<std::pair<std::filesystem::path, state::ImageModelKind>> resolve_model_for_warm(
    const config::DownloadPaths& paths, std::string_view model_id) {
  for (const auto& model : catalog::list_image_models(paths, std::nullopt)) {
    if (!format::image_model_id_matches(model.id, model_id)) continue;
    auto path = asset_path::resolve_image_model_path(paths, model.id);
    if (!path) return std::nullopt;
    return std::pair{std::move(*path), model.kind};
  }
  return std::nullopt;
}

boost::asio::awaitable<bool> is_warm_for(std::string) { co_return false; }
boost::asio::awaitable<void> await_warm_settle_for(std::string, std::chrono::seconds) { co_return; }

boost::asio::awaitable<Outcome> generate(Prepared, const std::optional<photomaker::PhotoMakerRun>&,
                                         std::shared_ptr<std::atomic<bool>>,
                                         std::function<void(const state::ImageGenerationProgress&)>) {
  co_return Outcome{};
}

}  // namespace quorva::image::runner::resident

/*
 * Deletes an installed image model or LoRA by its id and, when asked, the Flux companion files
 * that no remaining model needs. The id is checked, resolved to a path and, for a sweep, compared
 * with the installed models before anything is removed. The companions go only after the model's
 * own delete has succeeded, so a failed delete leaves them in place.
 */
#include "operations/image_assets/delete_asset.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/flux_companions.hpp"
#include "image/runner/delete_image_asset.hpp"
#include "image/runner_io.hpp"
#include "runtime/blocking.hpp"

namespace quorva::operations::image_assets {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using image::ImageBackendError;

namespace {

// The sweep's records keep the target of the window's image commands, where they were first written.
constexpr std::string_view kSweepTarget = "quorva_desktop_lib::ipc::commands::image";

}  // namespace

bool valid_asset_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxAssetIdBytes && !diagnostics::text::has_control(id);
}

// True only when the list holds the model being deleted, it needs the companions, and no other
// model does. With two such models listed, deleting either answers false; an id that isn't listed
// answers false too.
bool companions_orphaned_by(const std::vector<image::state::ImageModelInfo>& models, std::string_view id) {
  bool deleted_needs_them = false;
  for (const auto& m : models) {
    if (m.id == id) {
      if (image::flux_companions::is_flux_unet_only(m)) deleted_needs_them = true;
    } else if (image::flux_companions::is_flux_unet_only(m)) {
      return false;
    }
  }
  return deleted_needs_them;
}

void remove_orphaned_companions(const fs::path& models_dir) {
  using image::runner_io::Companion;
  constexpr std::pair<Companion, std::string_view> kSlots[] = {
      {Companion::vae, "Vae"}, {Companion::clip_l, "ClipL"}, {Companion::t5xxl, "T5xxl"}};
  for (const auto& [companion, slot] : kSlots) {
    const fs::path file = models_dir / image::runner_io::installed_file_name(companion);
    std::error_code ec;
    // A file that isn't there makes remove answer false without an error, so an absent companion
    // is passed over without a log line. A failure is logged and the loop goes on to the next
    // slot.
    if (fs::remove(file, ec) && !ec) {
      log::info(kSweepTarget, "flux companion removed (orphan)", {{"kind", slot}});
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kSweepTarget, "flux companion remove failed", {{"kind", slot}, {"err_kind", ec.message()}});
    }
  }
}

asio::awaitable<std::expected<void, DeleteError>> delete_asset(const Context& context, DeleteAsset request) {
  if (!valid_asset_id(request.id)) co_return std::unexpected(DeleteError{DeleteError::Kind::invalid_id, {}});
  const bool is_lora = request.kind == AssetKind::lora;
  // Deleting a LoRA never sweeps, whatever the request says.
  const bool sweep = request.sweep_orphaned_companions && !is_lora;
  // The folders the live settings name, as the installs write into them.
  const auto settings = co_await live_settings(context);
  struct Found {
    std::optional<fs::path> path;
    bool orphans = false;
  };
  const auto found = co_await runtime::blocking([&] {
    Found f;
    f.path = is_lora ? image::asset_path::resolve_lora_path(settings.download_paths, request.id)
                     : image::asset_path::resolve_image_model_path(settings.download_paths, request.id);
    // Decided before the delete, because the check looks for the model in the list and a deleted
    // one would no longer be there.
    if (f.path && sweep) f.orphans = companions_orphaned_by(image::catalog::list_image_models(settings), request.id);
    return f;
  });
  if (!found.path) co_return std::unexpected(DeleteError{DeleteError::Kind::not_found, {}});
  auto deleted = co_await image::runner::delete_image_asset(*found.path);
  if (!deleted) {
    // A file that disappears between the lookup and the delete is answered like an id that was
    // never found.
    const auto kind = deleted.error().kind();
    if (kind == ImageBackendError::Kind::ModelNotFound || kind == ImageBackendError::Kind::LoraNotFound)
      co_return std::unexpected(DeleteError{DeleteError::Kind::not_found, {}});
    co_return std::unexpected(DeleteError{DeleteError::Kind::io, std::string(deleted.error().token())});
  }
  if (found.orphans) {
    const auto models_dir = image::asset_path::image_models_dir(settings.download_paths);
    co_await runtime::blocking([&] { remove_orphaned_companions(models_dir); });
  }
  // Reached even when a companion couldn't be removed: the sweep only logs its failures, and the
  // asset itself is gone.
  co_return std::expected<void, DeleteError>{};
}

}  // namespace quorva::operations::image_assets

#include "ipc/commands/images/assets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "diagnostics/log.hpp"
#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/downloads_glue.hpp"
#include "image/flux_companions.hpp"
#include "image/runner/delete_image_asset.hpp"
#include "image/runner_io.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/images/common.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::assets {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using image::ImageBackendError;

asio::awaitable<void> enqueue_task(CommandServices services, std::shared_ptr<runtime::AppHandle> app,
                                   std::shared_ptr<state::AppState> state, config::DesktopSettings settings,
                                   std::string reference, std::string install_id, bool is_lora) {
  const auto names = asset_events::EventNames::for_kind(is_lora);
  asset_events::CallbackOptions options{app, install_id, names, kTarget, "image write failure classified", {}};
  // Only a model can make the face-anchor weights useful; a LoRA never starts their installs.
  if (!is_lora) options.on_completed = services.kick_weight_installs;
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto context = download_context(services, std::move(settings));
  auto callback = asset_events::make_callback(std::move(options));
  auto queued = co_await image::downloads_glue::enqueue_hf_asset(state->download_queue, std::move(context),
                                                                 std::move(reference), is_lora, std::move(callback));
  if (queued) co_return;
  log::warn(kTarget, "image asset enqueue failed", {{"reason", queued.error().token()}});
  asset_events::emit_enqueue_failed(app, names, install_id, queued.error().token());
}

}  // namespace

asio::awaitable<Outcome> install_image_asset_inner(const CommandServices& services,
                                                   std::shared_ptr<runtime::AppHandle> app,
                                                   std::shared_ptr<state::AppState> state, std::string asset_ref,
                                                   bool is_lora) {
  auto settings = co_await settings_snapshot(*state);
  if (!settings.hf_api_enabled) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto extensions = is_lora ? std::span<const std::string_view>(image::asset_path::kLoraExtensions)
                                  : std::span<const std::string_view>(image::asset_path::kModelExtensions);
  auto reference = image::asset_path::validate_asset_ref(asset_ref, extensions);
  if (!reference) co_return std::unexpected(IpcError::Kind::invalid_input);
  std::string install_id = image::asset_path::sanitize_asset_id(*reference);
  log::info(kTarget, "image asset download enqueued", {{"id_len", install_id.size()}});
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 enqueue_task(services, app, state, std::move(settings), std::move(*reference), install_id, is_lora),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kTarget, "image asset enqueue failed", {{"error", std::string(ex.what())}});
                   }
                 });
  co_return nlohmann::json(install_id).dump();
}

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
    if (fs::remove(file, ec) && !ec) {
      log::info(kTarget, "flux companion removed (orphan)", {{"kind", slot}});
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "flux companion remove failed", {{"kind", slot}, {"err_kind", ec.message()}});
    }
  }
}

asio::awaitable<Outcome> delete_image_asset_inner(std::shared_ptr<state::AppState> state, std::string id,
                                                  bool is_lora) {
  if (!valid_id(id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto settings = co_await settings_snapshot(*state);
  struct Found {
    std::optional<fs::path> path;
    bool orphans = false;
  };
  const auto found = co_await runtime::blocking([&] {
    Found f;
    f.path = is_lora ? image::asset_path::resolve_lora_path(settings.download_paths, id)
                     : image::asset_path::resolve_image_model_path(settings.download_paths, id);
    if (f.path && !is_lora) f.orphans = companions_orphaned_by(image::catalog::list_image_models(settings), id);
    return f;
  });
  if (!found.path) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto deleted = co_await image::runner::delete_image_asset(*found.path);
  if (!deleted) {
    const auto kind = deleted.error().kind();
    if (kind == ImageBackendError::Kind::ModelNotFound || kind == ImageBackendError::Kind::LoraNotFound)
      co_return std::unexpected(IpcError::Kind::invalid_input);
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  if (found.orphans) {
    const auto paths = settings.download_paths;
    co_await runtime::blocking([&] { remove_orphaned_companions(image::asset_path::image_models_dir(paths)); });
  }
  co_return "null";
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;
  auto install = [services](bool is_lora) {
    return [services, is_lora](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s,
                               std::string ref) -> asio::awaitable<Outcome> {
      co_return co_await install_image_asset_inner(services, std::move(a), std::move(s), std::move(ref), is_lora);
    };
  };
  auto remove = [](bool is_lora) {
    return [is_lora](std::shared_ptr<state::AppState> s, std::string id) -> asio::awaitable<Outcome> {
      co_return co_await delete_image_asset_inner(std::move(s), std::move(id), is_lora);
    };
  };
  list.task(38, "install_image_model", install(false), app, state, text("assetRef"));
  list.task(39, "install_lora", install(true), app, state, text("assetRef"));
  list.task(40, "delete_image_model", remove(false), state, text("modelId"));
  list.task(41, "delete_lora", remove(true), state, text("loraId"));
}

}  // namespace quorva::ipc::commands::images::assets

#include "ipc/commands/images/assets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/images/common.hpp"
#include "ipc/commands/models/install_queue.hpp"
#include "operations/image_assets/delete_asset.hpp"
#include "operations/image_assets/hub_install.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::assets {
namespace {
namespace asio = boost::asio;
namespace ops = operations::image_assets;

asio::awaitable<void> enqueue_task(CommandServices services, std::shared_ptr<runtime::AppHandle> app,
                                   ops::Context context, ops::AcceptedInstall install) {
  const bool is_lora = install.kind == ops::AssetKind::lora;
  const auto names = asset_events::EventNames::for_kind(is_lora);
  asset_events::CallbackOptions options{app, install.asset_id, names, kTarget, "image write failure classified", {}};
  // Only a model can make the face-anchor weights useful; a LoRA never starts their installs.
  if (!is_lora) options.on_completed = services.kick_weight_installs;
  const std::string install_id = install.asset_id;
  auto callback = asset_events::make_callback(std::move(options));
  // A row already fetching the file is that install: a paused one goes on from its bytes.
  const auto taken = co_await ops::take_up_hub_row(context, install);
  using Taken = operations::queued_rows::TakenRow::Kind;
  if (taken.kind == Taken::switched_off)
    models::install_queue::tell_switched_off(app, install_id, taken.origin, taken.status, taken.switch_name);
  if (taken.kind != Taken::none) co_return;
  auto queued = co_await ops::queue_hub_install(context, std::move(install), std::move(callback));
  if (queued) co_return;
  log::warn(kTarget, "image asset enqueue failed", {{"reason", queued.error().token()}});
  asset_events::emit_enqueue_failed(app, names, install_id, queued.error().token());
}

}  // namespace

ops::Context assets_context(const CommandServices& services, const state::AppState& state) {
  auto context = state.image_assets_context();
  // The window's commands reach the hub and the catalog the shell handed them.
  context.hub = services.llm_endpoints;
  context.catalog = services.civitai_endpoints;
  return context;
}

IpcError::Kind refusal_kind(ops::InstallRefusal refusal) {
  switch (refusal) {
    case ops::InstallRefusal::hub_disabled:
    case ops::InstallRefusal::invalid_reference: break;
  }
  return IpcError::Kind::invalid_input;
}

IpcError::Kind delete_error_kind(ops::DeleteError::Kind kind) {
  switch (kind) {
    case ops::DeleteError::Kind::invalid_id:
    case ops::DeleteError::Kind::not_found: return IpcError::Kind::invalid_input;
    case ops::DeleteError::Kind::io: break;
  }
  return IpcError::Kind::io_error;
}

asio::awaitable<Outcome> install_image_asset_inner(const CommandServices& services,
                                                   std::shared_ptr<runtime::AppHandle> app,
                                                   std::shared_ptr<state::AppState> state, std::string asset_ref,
                                                   bool is_lora) {
  auto context = assets_context(services, *state);
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  ops::HubInstall asked{std::move(asset_ref), is_lora ? ops::AssetKind::lora : ops::AssetKind::image_model};
  auto accepted = co_await ops::accept_hub_install(context, std::move(asked));
  if (!accepted) co_return std::unexpected(refusal_kind(accepted.error()));
  std::string install_id = accepted->asset_id;
  log::info(kTarget, "image asset download enqueued", {{"id_len", install_id.size()}});
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, enqueue_task(services, std::move(app), std::move(context), std::move(*accepted)),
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

asio::awaitable<Outcome> delete_image_asset_inner(std::shared_ptr<state::AppState> state, std::string id,
                                                  bool is_lora) {
  // The window's delete also sweeps the Flux companions that the last bare Flux model leaves unused.
  const auto context = state->image_assets_context();
  ops::DeleteAsset asked{std::move(id), is_lora ? ops::AssetKind::lora : ops::AssetKind::image_model, true};
  auto deleted = co_await ops::delete_asset(context, std::move(asked));
  if (!deleted) co_return std::unexpected(delete_error_kind(deleted.error().kind));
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

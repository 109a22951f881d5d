#pragma once
// The window's door to the image asset operations: installing an image model or a LoRA from a hub
// repository, and deleting an installed one. An install answers its install id at once; a spawned task
// queues the download and the job-event callback reports it to the window. Deleting the last bare Flux
// diffusion model also removes the Flux companion files.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ipc/command_list.hpp"
#include "operations/image_assets/context.hpp"
#include "operations/image_assets/delete_asset.hpp"
#include "operations/image_assets/hub_install.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::images::assets {

// The state's image asset context with the hub and catalog of the window's command services.
operations::image_assets::Context assets_context(const CommandServices& services, const state::AppState& state);

// The window's answers, one table per error.
IpcError::Kind refusal_kind(operations::image_assets::InstallRefusal refusal);
IpcError::Kind delete_error_kind(operations::image_assets::DeleteError::Kind kind);

boost::asio::awaitable<Outcome> install_image_asset_inner(const CommandServices& services,
                                                          std::shared_ptr<runtime::AppHandle> app,
                                                          std::shared_ptr<state::AppState> state, std::string asset_ref,
                                                          bool is_lora);

boost::asio::awaitable<Outcome> delete_image_asset_inner(std::shared_ptr<state::AppState> state, std::string id,
                                                         bool is_lora);

// Adds install_image_model, install_lora, delete_image_model and delete_lora.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::assets

#pragma once
// Installing an image model or a LoRA from a hub repository, and deleting an installed one. An install
// answers its install id at once; a spawned task queues the download and the job-event callback reports it
// to the window. Deleting the last bare Flux diffusion model also removes the Flux companion files.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "image/state/types.hpp"
#include "ipc/command_list.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc::commands::images::assets {

boost::asio::awaitable<Outcome> install_image_asset_inner(const CommandServices& services,
                                                          std::shared_ptr<runtime::AppHandle> app,
                                                          std::shared_ptr<state::AppState> state, std::string asset_ref,
                                                          bool is_lora);

boost::asio::awaitable<Outcome> delete_image_asset_inner(std::shared_ptr<state::AppState> state, std::string id,
                                                         bool is_lora);

// Whether deleting the model `id` leaves the Flux companions without a user: it is a bare Flux diffusion
// model and no other listed model is one.
bool companions_orphaned_by(const std::vector<image::state::ImageModelInfo>& models, std::string_view id);

// Removes the three companion files from `models_dir` in slot order (VAE, CLIP-L, T5-XXL), logging each; a
// missing file is passed over. The companion installer owns these names; this sweep only removes them.
void remove_orphaned_companions(const std::filesystem::path& models_dir);

// Adds install_image_model, install_lora, delete_image_model and delete_lora.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::images::assets

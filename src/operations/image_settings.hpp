#pragma once
// The image settings that the window and the phones both read and change: the installed image models and
// LoRAs, the curated download list, the active image model (saved, its LoRAs pruned, its warm-up started)
// and the active LoRAs (cleaned, saved). Each door decodes its request, calls these and encodes the typed
// answer; the announcements go out through `announce_*`, which each door calls at its own moment (the window
// before it answers, a phone only once its reply was pushed).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/image_lora_binding.hpp"
#include "config/settings.hpp"
#include "image/context.hpp"
#include "image/curated.hpp"
#include "image/state/types.hpp"
#include "llm/endpoints.hpp"
#include "operations/context.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"

namespace quorva::runtime {
class IoRuntime;
}

namespace quorva::operations::image_settings {

struct Context {
  runtime::SharedRw<config::DesktopSettings> settings;
  SettingsWriter write_settings;
  runtime::SharedRw<std::optional<std::string>> active_image_model_id;
  runtime::SharedRw<std::optional<std::string>> running_model_path;  // the file llama-server serves
  runtime::PeerBroadcast phones;
  runtime::AppHandleCell window;
  llm::Endpoints gpu_tools;  // the budget verdict and the warm-up ask them about the GPU
  // Where a LoRA check may start a capability's background install (none: nothing starts).
  runtime::IoRuntime* background = nullptr;
  // The resident server (its activation epoch) and the capabilities' installs.
  std::shared_ptr<image::ImageContext> image;
};

enum class Error {
  model_not_installed,  // the id names no installed image model
  settings_not_saved,   // the live record keeps the change; nothing else happened
};
std::string_view code(Error error);

// Which door asked. Each door's records carry its own log target; the phones' say "via bridge". The window
// follows every warm-up of its own activations, a clear included; a phone's clear only tears the resident
// server down, and the window learns of a phone's change through a settings event instead.
struct Door {
  enum class Kind { window, phone } kind;
  std::string_view log_target;
  std::string_view short_target;
};

struct Activation {
  std::optional<std::string> model_id;  // none: cleared
  // The active LoRAs as stored, when pruning for the new model changed them.
  std::optional<std::vector<config::ImageLoraBinding>> pruned_loras;
};

// Checks the model is installed, logs the budget verdict (advisory only), saves the model with the LoRAs
// pruned for it, sets the live cell and starts the detached warm-up. Announces nothing.
boost::asio::awaitable<std::expected<Activation, Error>> set_active_image_model(
    const Context& context, std::optional<std::string> model_id, Door door);

// "active_image_model_changed", then "active_loras_changed" when pruning changed them, to the phones; for a
// phone's change also "settings:active-image-model-changed" to the window.
void announce_activation(const Context& context, const Activation& activation, Door door);

// Cleans the bindings (only installed LoRAs, weights in bounds, one per id, at most eight) and saves them.
// Answers the list as stored. Announces nothing.
boost::asio::awaitable<std::expected<std::vector<config::ImageLoraBinding>, Error>> set_active_loras(
    const Context& context, std::vector<config::ImageLoraBinding> given, Door door);

// "active_loras_changed" to the phones; for a phone's change also "settings:active-loras-changed" to the window.
void announce_loras(const Context& context, const std::vector<config::ImageLoraBinding>& loras, Door door);

boost::asio::awaitable<std::vector<image::state::ImageModelInfo>> list_image_models(const Context& context);
boost::asio::awaitable<std::vector<image::state::LoraInfo>> list_image_loras(const Context& context);
// Their previews on the catalog's image host of `catalog`.
std::vector<image::curated::CuratedImageModel> list_curated_image_models(const civitai::Endpoints& catalog);

// The bindings as the window and phones receive them: [{"id", "weight"}, ...].
nlohmann::json bindings_json(const std::vector<config::ImageLoraBinding>& loras);

}  // namespace quorva::operations::image_settings

#pragma once
// What the bridge handlers reach of the application state beyond the cells they share: the engine's cells
// and record, and the one writer of the settings. The application state implements it; a bridge context
// holds it weakly, so a context never keeps the state alive (and the handlers need not name a type of the
// layer above them).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "downloads/types.hpp"
#include "llm/engine.hpp"
#include "network/image_services.hpp"
#include "operations/image_assets/context.hpp"
#include "operations/catalog.hpp"
#include "operations/flux_companions.hpp"
#include "operations/image_settings.hpp"
#include "operations/models/activation.hpp"
#include "operations/models/download.hpp"
#include "operations/models/install.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"

namespace quorva::network {

// One warm-up of the resident image server.
struct ImageWarm {
  std::optional<std::string> model_id;  // none: tear the resident server down
  std::optional<std::string> running_llm_path;
  runtime::PeerBroadcast peers;
  std::shared_ptr<runtime::AppHandle> window;  // none: no window events
  // The resident server's activation epoch read before the change was saved; a teardown since then means
  // this warm loads nothing.
  std::optional<std::uint64_t> activation_epoch;
};

class StateHandle {
 public:
  virtual ~StateHandle() = default;

  virtual llm::engine::EngineContext engine_context() const = 0;
  virtual const llm::engine::EngineOptions& engine_record() const = 0;
  // Applies `change` to the live settings and saves them; the error is the save's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> change_settings(
      std::function<void(config::DesktopSettings&)> change) = 0;
  virtual ImageServices image_services() const = 0;
  // The window's warm routine over the live settings, logging as the bridge's image settings. Never fails.
  virtual boost::asio::awaitable<void> warm_active_image(ImageWarm warm) = 0;

  // Image assets (hub installs and deletes, the runner, the PhotoMaker weights): the window's context.
  virtual operations::image_assets::Context image_assets_context() const = 0;
  // The window's events of a download queue row a phone's image or catalog install starts, made as the
  // window's own install of the file makes them, so its Downloads row is one like any other
  // (`queue_id`: a catalog row's id in the queue, which its events carry beside the install id; `name`: the
  // row's name, which no page of the window gives it).
  virtual downloads::types::JobEventCallback image_row_events(bool is_lora, std::string install_id,
                                                               std::optional<std::string> queue_id,
                                                               std::optional<std::string> name) const = 0;
  // The callback of a language model's download queue row a phone starts: the window's events as of its own
  // rows, and the phone's finishing (operations::models::finish_phone_install) once its file is whole,
  // spawned on `executor`.
  virtual downloads::types::JobEventCallback phone_model_row(operations::models::PhoneRow row,
                                                              boost::asio::any_io_executor executor) const = 0;
  // Catalog and Flux companions: the contexts the window's commands get too.
  virtual operations::catalog::Context catalog_context() const = 0;
  virtual operations::flux_companions::Context flux_companions_context() const = 0;
  // Image settings: the same context the window's commands get.
  virtual operations::image_settings::Context image_settings_context() const = 0;
  // ---- language-model operations ----
  virtual operations::models::InstallContext models_install_context() const = 0;
  virtual operations::models::ModelsContext models_context() const = 0;
};

}  // namespace quorva::network

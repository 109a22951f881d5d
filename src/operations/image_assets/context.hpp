#pragma once
// What the image asset operations (hub installs and deletes of image models and LoRAs, the runner, the
// PhotoMaker weights) are handed. The application state builds it; an empty cell reads as absent, so a
// context built without a state (a phone route under test) reads default settings and has no window.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "civitai/endpoints.hpp"
#include "config/settings.hpp"
#include "downloads/queue.hpp"
#include "image/downloads_glue.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"

namespace quorva::operations::image_assets {

enum class AssetKind { image_model, lora };

struct Context {
  runtime::SharedRw<config::DesktopSettings> settings;
  runtime::SharedRw<std::optional<std::string>> active_image_model_id;
  // The window's download queue: queued installs go on it, direct ones refuse a target it writes.
  downloads::queue::QueueHandle download_queue;
  runtime::AppHandleCell window;
  // The hub (its files and the loopback rule of test hubs) and the catalog (its search key comes from the
  // live settings at each install).
  llm::Endpoints hub;
  civitai::Endpoints catalog;
  // The image side's places, install locks and runner discovery.
  std::shared_ptr<image::ImageContext> image;
};

// A copy of the live settings; the defaults without a cell.
boost::asio::awaitable<config::DesktopSettings> live_settings(const Context& context);

// The shell's window once its handle is set, else none.
std::shared_ptr<runtime::AppHandle> window_of(const Context& context);

// The places of an image download over `settings`: the hub, its loopback rule, and the catalog with the
// settings' search key when they set one.
image::downloads_glue::Context download_context(const Context& context, config::DesktopSettings settings);

}  // namespace quorva::operations::image_assets

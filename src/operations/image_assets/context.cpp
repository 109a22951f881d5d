/*
 * Gives the image asset operations their own copy of the live settings, the window if there is
 * one, and the places a download works with.
 */
#include "operations/image_assets/context.hpp"

#include <utility>

namespace quorva::operations::image_assets {

boost::asio::awaitable<config::DesktopSettings> live_settings(const Context& context) {
  if (!context.settings) co_return config::DesktopSettings{};
  auto guard = co_await context.settings->read();
  co_return *guard;
}

std::shared_ptr<runtime::AppHandle> window_of(const Context& context) {
  if (!context.window) return nullptr;
  auto handle = context.window->get();
  return handle ? *handle : nullptr;
}

image::downloads_glue::Context download_context(const Context& context, config::DesktopSettings settings) {
  image::downloads_glue::Context c;
  c.civitai = context.catalog;
  // An unset or empty key leaves the catalog record's own key in place.
  if (settings.civitai_search_key && !settings.civitai_search_key->empty())
    c.civitai.search_key = *settings.civitai_search_key;
  c.hub = context.hub;
  // Plain http to loopback exactly when the hub's record allows it (test hubs).
  c.downloads.allow_loopback_http = context.hub.allow_loopback_http;
  c.image = context.image;
  // Moved last, since the search key above is still read from these settings.
  c.settings = std::move(settings);
  return c;
}

}  // namespace quorva::operations::image_assets

#include "ipc/commands/images/common.hpp"

#include "ipc/commands.hpp"

namespace quorva::ipc::commands::images {

bool valid_id(std::string_view id) { return check_text(id, kMaxIdBytes).has_value(); }

quorva::civitai::Endpoints catalog_endpoints(const CommandServices& services, const config::DesktopSettings& settings) {
  quorva::civitai::Endpoints e = services.civitai_endpoints;
  if (settings.civitai_search_key && !settings.civitai_search_key->empty()) e.search_key = *settings.civitai_search_key;
  return e;
}

image::downloads_glue::Context download_context(const CommandServices& services, config::DesktopSettings settings) {
  image::downloads_glue::Context c;
  c.civitai = catalog_endpoints(services, settings);
  c.hub = services.llm_endpoints;
  // Loopback http for the files exactly when the hub allows it, as the language-model installs do.
  c.downloads.allow_loopback_http = services.llm_endpoints.allow_loopback_http;
  c.settings = std::move(settings);
  return c;
}

}  // namespace quorva::ipc::commands::images

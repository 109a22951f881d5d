#include "ipc/commands/images/common.hpp"

#include "ipc/commands.hpp"

namespace quorva::ipc::commands::images {

bool valid_id(std::string_view id) { return check_text(id, kMaxIdBytes).has_value(); }

quorva::civitai::Endpoints catalog_endpoints(const CommandServices& services, const config::DesktopSettings& settings) {
  quorva::civitai::Endpoints e = services.civitai_endpoints;
  if (settings.civitai_search_key && !settings.civitai_search_key->empty()) e.search_key = *settings.civitai_search_key;
  return e;
}

}  // namespace quorva::ipc::commands::images

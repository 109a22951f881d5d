/*
 * Binds the model request names to their handlers and screens model ids by byte length, UTF-8
 * validity and control characters.
 */
#include "network/bridge/handlers/models.hpp"

#include "storage/json.hpp"

namespace quorva::network::bridge::handlers::models {

bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIdBytes || !storage::json::is_valid_utf8(id)) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Bytes from 0x80 up are negative where char is signed and would wrongly count as below 0x20.
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are 0xC2 0x80 .. 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < id.size()) {
      // 0xC2 0x85 (U+0085) is refused, 0xC2 0xA0 passes.
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

void add_routes(router::RouteList& routes) {
  routes.add("list_models", &handle_list_models);
  routes.add("list_curated_llm_models", &handle_list_curated_llm_models);
  routes.add("install_model", &handle_install_model);
  routes.add("set_active_model", &handle_set_active_model);
  routes.add("delete_model", &handle_delete_model);
}

}  // namespace quorva::network::bridge::handlers::models

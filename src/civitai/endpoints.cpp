/*
 * Turns the endpoint record into HTTP client options for one request, and builds that record from
 * the desktop settings.
 */
#include "civitai/endpoints.hpp"

#include "diagnostics/build_info.hpp"

namespace quorva::civitai {

runtime::http::Options Endpoints::client(std::chrono::milliseconds total) const {
  runtime::http::Options o;
  o.connect_timeout = connect_timeout;
  o.total_timeout = total;
  o.follow_redirects = false;
  o.allow_loopback_http = allow_loopback_http;
  o.user_agent = "QuorvaDesktop/" + std::string(diagnostics::kVersion);
  return o;
}

Endpoints Endpoints::from_settings(const config::DesktopSettings& settings) {
  Endpoints e;
  // An unset or an empty setting leaves the built-in public key in place, so clearing the field
  // restores it.
  if (settings.civitai_search_key && !settings.civitai_search_key->empty()) e.search_key = *settings.civitai_search_key;
  return e;
}

}  // namespace quorva::civitai

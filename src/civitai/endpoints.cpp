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

}  // namespace quorva::civitai

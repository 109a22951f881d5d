#pragma once
// Serves the embedded front end to the web view under the application scheme ("quorva://localhost/…").

#include <webkit2/webkit2.h>

#include "shell/app_config.hpp"

namespace quorva::shell::gtk::asset_scheme {

// Registers the scheme on `context` (as a secure, CORS-enabled scheme, so module scripts load and the page
// is a secure context). `config` must outlive the context. HTML pages carry the content-security policy
// with their hash sources as a Content-Security-Policy header, which WebKitGTK honours for custom schemes.
void register_scheme(WebKitWebContext* context, const app_config::AppConfig& config);

}  // namespace quorva::shell::gtk::asset_scheme

/*
 * Answers the web view's requests for the application scheme from the assets embedded in the
 * program. Registration hands WebKit a callback; for each request it checks the address, resolves
 * the path to an asset, wraps the bytes in a stream and finishes the request with a response. A
 * refused address or a failed lookup finishes it with an error instead, and the callback returns
 * at once.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <memory>
#include <string>
#include <vector>

#include "diagnostics/log.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/webkit_library.hpp"
#include "shell/page_bridge.hpp"

namespace quorva::shell::gtk::asset_scheme {

namespace {

using webkit_library::api;

constexpr std::string_view kTarget = "quorva_desktop_lib::shell::assets";

void fail(WebKitURISchemeRequest* request, std::string_view message) {
  // The view need not end in a null character, so its length goes in as the precision: "not found"
  // prints 9 characters.
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s", static_cast<int>(message.size()), message.data());
  api().webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& config = *static_cast<const app_config::AppConfig*>(data);
  const char* uri = api().webkit_uri_scheme_request_get_uri(request);
  // Only the one application host is served.
  if (uri == nullptr || !page_bridge::is_app_page(uri, false)) {
    log::warn(kTarget, "asset request refused", {{"uri", uri ? uri : ""}});
    fail(request, "unknown application address");
    return;
  }
  const char* path = api().webkit_uri_scheme_request_get_path(request);
  auto resolved = assets::resolve(*config.assets, path ? path : "/");
  if (!resolved) {
    log::error(kTarget, "no entry page in the embedded assets", {{"uri", uri}});
    fail(request, "not found");
    return;
  }
  log::trace(kTarget, "asset served", {{"path", path ? path : ""}, {"key", resolved->key}});

  // The vector moves to the heap so that the GBytes can point at its buffer without a copy; the
  // free function deletes it when the last reference goes.
  auto* bytes_owner = new std::vector<std::uint8_t>(std::move(resolved->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             bytes_owner);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference, so the bytes outlive this one.
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = api().webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  api().webkit_uri_scheme_response_set_status(response, 200, nullptr);
  api().webkit_uri_scheme_response_set_content_type(response, std::string(resolved->content_type).c_str());
  SoupMessageHeaders* headers = api().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only HTML gets the policy header, and its hash sources are looked up by the resolved key, not
  // by the requested path.
  if (resolved->html) {
    const auto policy =
        app_config::page_policy(config.content_security_policy, assets::hash_sources(*config.assets, resolved->key));
    api().soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  api().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  api().webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_scheme(WebKitWebContext* context, const app_config::AppConfig& config) {
  const std::string scheme(app_config::kScheme);
  // WebKit keeps the bare address of `config`, with no destroy notify, and passes it to
  // on_request, which reads it as const again.
  api().webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                         const_cast<app_config::AppConfig*>(&config), nullptr);
  WebKitSecurityManager* security = api().webkit_web_context_get_security_manager(context);
  api().webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  api().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quorva::shell::gtk::asset_scheme

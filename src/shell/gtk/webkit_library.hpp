#pragma once
// WebKitGTK, loaded by hand instead of by the program's start.
//
// The web engine and the libraries it brings (JavaScriptCore, libsoup, GStreamer, ICU, ... about 80 of the
// program's 190) took the dynamic loader most of its time before `main`, while the window shows a plain
// placeholder until the web view exists anyway. So the program does not link WebKitGTK: `api()` loads it
// when the first web view is made, once the window is on screen. (Loading it on a thread of its own during
// the start was tried: GTK's own module loads then wait for the loader's lock, and the window came later than
// with the library linked.) The headers still give the types and constants; every WebKitGTK, JavaScriptCore
// and libsoup function the shell calls is in the list below.

#include <webkit2/webkit2.h>

namespace quorva::shell::gtk::webkit_library {

#define QUORVA_WEBKIT_FUNCTIONS(X)                                          \
  X(webkit_web_view_get_type)                                               \
  X(webkit_web_view_get_uri)                                                \
  X(webkit_web_view_get_settings)                                           \
  X(webkit_web_view_load_uri)                                               \
  X(webkit_web_view_call_async_javascript_function)                         \
  X(webkit_web_view_call_async_javascript_function_finish)                  \
  X(webkit_website_data_manager_new)                                        \
  X(webkit_website_data_manager_new_ephemeral)                              \
  X(webkit_web_context_new_with_website_data_manager)                       \
  X(webkit_web_context_set_sandbox_enabled)                                 \
  X(webkit_web_context_set_cache_model)                                     \
  X(webkit_web_context_register_uri_scheme)                                 \
  X(webkit_web_context_get_security_manager)                                \
  X(webkit_security_manager_register_uri_scheme_as_secure)                  \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled)            \
  X(webkit_user_content_manager_new)                                        \
  X(webkit_user_content_manager_add_script)                                 \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                                 \
  X(webkit_user_script_unref)                                               \
  X(webkit_script_message_reply_ref)                                        \
  X(webkit_script_message_reply_unref)                                      \
  X(webkit_script_message_reply_return_value)                               \
  X(webkit_settings_set_enable_developer_extras)                            \
  X(webkit_settings_set_javascript_can_open_windows_automatically)          \
  X(webkit_settings_set_enable_html5_local_storage)                         \
  X(webkit_settings_set_allow_file_access_from_file_urls)                   \
  X(webkit_settings_set_allow_universal_access_from_file_urls)              \
  X(webkit_settings_set_enable_back_forward_navigation_gestures)            \
  X(webkit_settings_set_hardware_acceleration_policy)                       \
  X(webkit_policy_decision_ignore)                                          \
  X(webkit_navigation_policy_decision_get_navigation_action)                \
  X(webkit_navigation_action_get_request)                                   \
  X(webkit_uri_request_get_uri)                                             \
  X(webkit_uri_scheme_request_get_uri)                                      \
  X(webkit_uri_scheme_request_get_path)                                     \
  X(webkit_uri_scheme_request_finish_with_response)                         \
  X(webkit_uri_scheme_request_finish_error)                                 \
  X(webkit_uri_scheme_response_new)                                         \
  X(webkit_uri_scheme_response_set_status)                                  \
  X(webkit_uri_scheme_response_set_content_type)                            \
  X(webkit_uri_scheme_response_set_http_headers)                            \
  X(jsc_value_is_string)                                                    \
  X(jsc_value_to_string)                                                    \
  X(jsc_value_get_context)                                                  \
  X(jsc_value_new_string_from_bytes)                                        \
  X(soup_message_headers_new)                                               \
  X(soup_message_headers_append)

// The functions, by their own names: `api().webkit_web_view_load_uri(view, uri)`.
struct Api {
#define QUORVA_WEBKIT_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
  QUORVA_WEBKIT_FUNCTIONS(QUORVA_WEBKIT_FUNCTION_POINTER)
#undef QUORVA_WEBKIT_FUNCTION_POINTER
};

// The library's functions, loaded on first use (the first web view). When the library or one of the functions
// cannot be loaded the program ends with a message that names it: the window cannot work without it.
const Api& api();

}  // namespace quorva::shell::gtk::webkit_library

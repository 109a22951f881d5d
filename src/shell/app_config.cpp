/*
 * Builds the application configuration and the content-security policy texts. make fills the
 * record from constants and the asset table, and make_on_own_thread runs make through
 * run_on_thread, which joins the new thread before it returns. page_policy works apart from these
 * on a finished policy text and adds the script sources of one page.
 */
#include "shell/app_config.hpp"

#include <pthread.h>

#include <algorithm>

#include "diagnostics/crash.hpp"

namespace quorva::shell::app_config {

std::string content_security_policy() {
  std::string csp = "default-src 'self'; img-src 'self' data: blob: ";
  csp += kCivitaiImageHost;
  csp += ' ';
  csp += kCivitaiImageSubdomains;
  csp += "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: ";
  csp += kIpcOrigin;
  return csp;
}

std::string page_policy(std::string_view policy, const std::vector<std::string>& hash_sources) {
  // The sources default-src grants, so that adding script-src narrows nothing.
  std::string defaults = "'self'";
  constexpr std::string_view kDefault = "default-src ";
  std::size_t start = 0;
  // When no ";" is left, end is clamped to the size, so the next start is size + 1 and the loop
  // stops. "default-src 'self'; img-src data:" yields 'self' on the first pass.
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string_view directive = policy.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    if (directive.starts_with(kDefault)) {
      defaults = std::string(directive.substr(kDefault.size()));
      break;
    }
    start = end + 1;
  }
  std::string out(policy);
  out += "; script-src ";
  out += defaults;
  for (const auto& h : hash_sources) {
    out += ' ';
    out += h;
  }
  return out;
}

AppConfig make(const assets::AssetTable& assets) {
  AppConfig config;
  config.content_security_policy = content_security_policy();
  // Only the address is kept, so the table must outlive the config.
  config.assets = &assets;
  if constexpr (dev_build()) {
    config.dev_url = std::string(kDevServerUrl);
    config.developer_extras = true;
  }
  return config;
}

bool run_on_thread(std::size_t stack_bytes, const char* name, std::move_only_function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  // The thread receives the address of fn, which lives in this frame; that holds only because
  // pthread_join below waits for the thread to end.
  const bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* data) -> void* {
                             (*static_cast<std::move_only_function<void()>*>(data))();
                             return nullptr;
                           },
                           &fn) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return false;
  if (name) pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  return true;
}

AppConfig make_on_own_thread(const assets::AssetTable& assets) {
  std::optional<AppConfig> config;
  if (!run_on_thread(kConfigThreadStack, "app-config", [&] { config = make(assets); }))
    diagnostics::fatal("unable to create thread with 8MiB stack");
  return std::move(*config);
}

}  // namespace quorva::shell::app_config

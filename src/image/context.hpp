#pragma once
// Everything the image side keeps beyond one call: its outside places, the resource directory, the resident
// server's slot and locks, the installs' locks and background states, and the running Flux companion
// installs. The application state owns one; a test makes its own, so nothing carries over between tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "image/endpoints.hpp"
#include "image/flux_companions/install_registry.hpp"
#include "image/runner/server_state.hpp"
#include "image/weight_install.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/set_once.hpp"

namespace quorva::image {

struct ImageContext {
  explicit ImageContext(Endpoints places = {}) : endpoints(std::move(places)) {}
  ImageContext(const ImageContext&) = delete;
  ImageContext& operator=(const ImageContext&) = delete;

  // Made once with the context; a test sets its own before any work starts.
  Endpoints endpoints;
  // Set once by the shell's set-up; the runner discovery reads it.
  runtime::SetOnce<std::filesystem::path> resource_dir;
  runner::server_supervisor::ServerState server;
  // One install per weight file at a time.
  weight_install::TargetLocks weight_targets;
  weight_install::AutoInstallState photomaker_install;
  weight_install::AutoInstallState ip_adapter_install;
  // One runner install at a time; one Flux companion install at a time, the window's and the phones' alike.
  runtime::AsyncMutex<> runner_install_lock;
  runtime::AsyncMutex<> flux_install_lock;
  flux_companions::InstallRegistry flux_installs;
  // Tests only: replaces the move of a downloaded Flux companion to its canonical name (from, to).
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> flux_rename;
};

using ImageHandle = std::shared_ptr<ImageContext>;

// A fresh context with these places.
inline ImageHandle make_context(Endpoints places = {}) {
  return std::make_shared<ImageContext>(std::move(places));
}

}  // namespace quorva::image

// The test build of the program: the real program with its engine on a port the test chose, so a window test
// never meets the production port or another test's server, and the model hub and its avatar CDN at the
// test's stand-ins (loopback http allowed for them), else a closed port. The engine installer and the image runner's
// install reach only loopback: the release API and download host given, else a closed port.
// The resident image server listens on the port given, so a window test never meets another test's.
// The catalog likewise reaches only loopback: its REST base, search index, file host and image host given,
// else a closed port; a file address on any other origin is refused.
// The weights' hub is none (installs from it fail as unreachable) and the updater's manifest a closed port.
// --ca-file makes every HTTP call trust the stand-ins' certificate instead of the system store.
// Usage: quorva-desktop-test --engine-port <port> [--hub-origin <origin> --hub-cdn <origin>]
//                            [--release-api <origin> --release-download <origin>] [--image-server-port <port>]
//                            [--civitai-rest <base> --civitai-search <address>]
//                            [--civitai-download-origin <origin> --civitai-images <origin>]
//                            [--download-checkpoint-ms <milliseconds>] [--ca-file <pem>]
//                            [--page-ends-window-ms <milliseconds>]
// --page-ends-window-ms widens the time within which a third end of the page's web process asks instead of
// reloading, so a test that ends it three times on a loaded machine still does so within it.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "civitai/endpoints.hpp"
#include "diagnostics/crash.hpp"
#include "runtime/http/trust.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/application.hpp"
#include "shell/gtk/program.hpp"

int main(int argc, char** argv) {
  quorva::llm::server::EngineEndpoints endpoints;
  constexpr std::string_view kClosed = "http://127.0.0.1:1";
  quorva::llm::Endpoints llm;
  llm.hub_web_base = kClosed;
  llm.hub_avatar_cdn = kClosed;
  llm.allow_loopback_http = true;
  std::string release_api(kClosed);
  std::string release_download(kClosed);
  std::uint16_t image_server_port = 0;
  std::optional<quorva::downloads::queue::CheckpointPolicy> checkpoints;
  std::optional<std::chrono::milliseconds> page_ends_window;
  quorva::civitai::Endpoints civitai;
  civitai.rest_base = std::string(kClosed) + "/api/v1";
  civitai.multi_search_url = std::string(kClosed) + "/multi-search";
  civitai.image_host_prefix = std::string(kClosed) + "/";
  civitai.allow_loopback_http = true;
  std::string catalog_download_origin(kClosed);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view key(argv[i]);
    if (key == "--download-checkpoint-ms" || key == "--page-ends-window-ms") {
      const std::string_view value(argv[i + 1]);
      unsigned ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc{} || end != value.data() + value.size() || ms == 0) {
        std::fprintf(stderr, "quorva-desktop-test: bad %s\n", argv[i]);
        return 2;
      }
      if (key == "--page-ends-window-ms")
        page_ends_window = std::chrono::milliseconds(ms);
      else
        checkpoints.emplace().every = std::chrono::milliseconds(ms);
      continue;
    }
    if (key == "--civitai-rest") {
      civitai.rest_base = argv[i + 1];
      continue;
    }
    if (key == "--civitai-search") {
      civitai.multi_search_url = argv[i + 1];
      continue;
    }
    if (key == "--civitai-images") {
      civitai.image_host_prefix = std::string(argv[i + 1]) + "/";
      continue;
    }
    if (key == "--civitai-download-origin") {
      catalog_download_origin = argv[i + 1];
      continue;
    }
    if (key == "--hub-origin" || key == "--hub-cdn") {
      (key == "--hub-origin" ? llm.hub_web_base : llm.hub_avatar_cdn) = argv[i + 1];
      continue;
    }
    if (key == "--ca-file") {
      quorva::runtime::http::set_default_ca_file(std::filesystem::path(argv[i + 1]));
      continue;
    }
    if (key == "--release-api" || key == "--release-download") {
      (key == "--release-api" ? release_api : release_download) = argv[i + 1];
      continue;
    }
    if (key != "--engine-port" && key != "--image-server-port") continue;
    const std::string_view value(argv[i + 1]);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || end != value.data() + value.size() || port == 0 || port > 65535) {
      std::fprintf(stderr, "quorva-desktop-test: bad %s\n", argv[i]);
      return 2;
    }
    (key == "--engine-port" ? endpoints.port : image_server_port) = static_cast<std::uint16_t>(port);
  }
  quorva::diagnostics::install_panic_hook();
  if (const auto status = quorva::shell::gtk::application::hand_off_to_running_instance(
          std::string(quorva::shell::app_config::kIdentifier)))
    return *status;
  quorva::shell::gtk::program::ProgramOptions options;
  options.engine = quorva::llm::engine::EngineOptions::with(endpoints);
  options.engine.installer.api_base = release_api;
  options.engine.installer.download_base = release_download;
  options.engine.installer.allow_loopback_http = true;
  // A window test never reaches the model hub: the start-up weight installs stay off, and an install from
  // the weights' hub (the Flux companions) fails as unreachable.
  options.image.weights_hub.clear();
  // The image runner's release lookup goes where the engine's does.
  options.image.release_api_base = release_api;
  options.image.release_loopback_http = true;
  options.image.catalog_download_origins = {catalog_download_origin};
  options.image.catalog_content_domain.clear();
  if (image_server_port != 0) options.image.image_server_port = image_server_port;
  options.llm = llm;
  // The phones' image installs read the hub from the engine's record: the same stand-in, never the default.
  options.engine.installer.hardware.hub_web_base = llm.hub_web_base;
  options.engine.installer.hardware.hub_avatar_cdn = llm.hub_avatar_cdn;
  options.engine.installer.hardware.allow_loopback_http = true;
  options.download_checkpoints = checkpoints;
  if (page_ends_window) options.page_ends_window = *page_ends_window;
  options.civitai = civitai;
  options.plugins.updater_manifest_url = std::string(kClosed) + "/updater/latest.json";
  options.plugins.allow_loopback_http = true;
  return quorva::shell::gtk::program::run(std::move(options));
}

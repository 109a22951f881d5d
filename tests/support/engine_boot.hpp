#pragma once
// Boot options whose engine listens on a free loopback port of the test's own, never the product's port, and
// whose every outside place (the installer's release API and download host, the model hub, the weights' hub,
// the image runner's releases, the catalog) is a closed loopback port until the test names its stand-in.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/ports.hpp"
#include "llm/engine.hpp"
#include "llm/server/engine_endpoints.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "state/app_state.hpp"

namespace quorva::testing {

inline state::BootOptions engine_boot_on_free_port(
    std::chrono::milliseconds ready_budget,
    std::optional<std::chrono::milliseconds> port_release_wait = std::nullopt) {
  const auto port = quorva::testing::reserve_port();
  if (!port) throw std::runtime_error("no free port");
  llm::server::EngineEndpoints ep;
  ep.port = *port;
  ep.ready_budget = ready_budget;
  if (port_release_wait) ep.port_release_wait = *port_release_wait;
  // The stand-in answers its health check at once, but on a machine loaded well past its cores it may not be
  // scheduled within the program's 200 ms: a phone's chat would then be refused as "engine still loading".
  ep.generate_probe_timeout = std::chrono::seconds(2);
  state::BootOptions boot;
  boot.engine = llm::engine::EngineOptions::with(ep);
  const auto closed = quorva::testing::reserve_port();
  if (!closed) throw std::runtime_error("no free port");
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(*closed);
  boot.engine.installer.api_base = nowhere;
  boot.engine.installer.download_base = nowhere;
  boot.engine.installer.allow_loopback_http = true;
  // Every other outside place is the same closed port until a test names its stand-in: the model hub (the
  // phones' image installs read it from the engine's record, their model installs from the state's own),
  // the weights' hub, the image runner's releases and the catalog.
  for (llm::Endpoints* hub : {&boot.engine.installer.hardware, &boot.hub}) {
    hub->hub_web_base = nowhere;
    hub->hub_avatar_cdn = nowhere;
    hub->allow_loopback_http = true;
  }
  boot.image.weights_hub = nowhere;
  boot.image.weights_hub_loopback_http = true;
  boot.image.release_api_base = nowhere;
  boot.image.release_loopback_http = true;
  boot.image.catalog_download_origins = {nowhere};
  boot.image.catalog_content_domain.clear();
  boot.civitai.rest_base = nowhere + "/api/v1";
  boot.civitai.multi_search_url = nowhere + "/multi-search";
  boot.civitai.image_host_prefix = nowhere + "/images/";
  boot.civitai.allow_loopback_http = true;
  return boot;
}

}  // namespace quorva::testing

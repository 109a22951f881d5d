#pragma once
// The loopback hub and catalog an image model or LoRA install reaches, and a boot that points a state at
// both, for the tests that install assets through a phone's routes or the window's commands.

#include "llm/engine.hpp"
#include "state/app_state.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"

namespace quorva::testing {

struct AssetHosts {
  FakeHub hub;
  FakeCivitai catalog;

  state::BootOptions boot() const {
    state::BootOptions boot;
    boot.engine = llm::engine::EngineOptions::with(llm::server::EngineEndpoints{}, hub.endpoints());
    boot.civitai = catalog.endpoints();
    return boot;
  }
};

}  // namespace quorva::testing

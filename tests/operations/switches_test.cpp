// The settings' hub and catalog switches hold for phones as they do for the window: switched off, every
// phone route that would fetch answers "invalid_input" and no request reaches the loopback hub or catalog.
// Switched on, the same frame does reach its stand-in, so a refusal below is the switch's, not the
// frame's.

#include <gtest/gtest.h>

#include "network/bridge/handlers/handler_fixture.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

enum class Switch { hub, catalog };

struct Places {
  FakeHub hub;
  FakeCivitai catalog;

  state::BootOptions boot() const {
    state::BootOptions b;
    b.hub = hub.endpoints();  // language models
    b.engine = llm::engine::EngineOptions::with(llm::server::EngineEndpoints{}, hub.endpoints());  // image files
    b.civitai = catalog.endpoints();
    return b;
  }
};

class SwitchesHoldForPhones : public Places, public HandlerFixture {
 protected:
  SwitchesHoldForPhones() : HandlerFixture(Places::boot()) {}

  void set(Switch which, bool on) {
    auto settings = state_->settings->write_blocking();
    (which == Switch::hub ? settings->hf_api_enabled : settings->civitai_api_enabled) = on;
  }
  std::size_t asked(Switch which) const {
    return which == Switch::hub ? hub.requests().size() : catalog.requests().size();
  }
  json first_answer(json frame) {
    frame["request_id"] = "r";
    auto s = session();
    EXPECT_TRUE(send(s, frame));
    return next(s).value_or(json());
  }
};

TEST_F(SwitchesHoldForPhones, EachRouteThatFetchesIsRefusedWhileItsSwitchIsOff) {
  struct Case {
    Switch off;
    json frame;
    const char* refusal;  // the frame type that carries the reason
  };
  const Case cases[] = {
      {Switch::catalog, {{"type", "civitai_search"}, {"query", "glow"}}, "civitai_search_error"},
      {Switch::catalog,
       {{"type", "civitai_version_by_hash"}, {"sha256", FakeCivitai::kPrimarySha256}},
       "civitai_version_by_hash_error"},
      {Switch::catalog,
       {{"type", "install_civitai_model"}, {"version_id", 10}, {"file_id", 20}},
       "install_image_model_failed"},
      {Switch::catalog, {{"type", "install_civitai_lora"}, {"version_id", 10}, {"file_id", 20}}, "install_lora_failed"},
      {Switch::hub, {{"type", "install_model"}, {"model_ref", "owner/Tiny-GGUF:Tiny-Q4_K_M.gguf"}}, "install_model_failed"},
      {Switch::hub,
       {{"type", "install_image_model"}, {"asset_ref", "owner/Ink:ink.safetensors"}},
       "install_image_model_failed"},
      {Switch::hub, {{"type", "install_lora"}, {"lora_ref", "owner/Ink:ink-lora.safetensors"}}, "install_lora_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.dump());
    set(c.off, false);
    const auto hub_before = hub.requests().size();
    const auto catalog_before = catalog.requests().size();
    const auto refused = first_answer(c.frame);
    EXPECT_EQ(refused["type"], c.refusal);
    EXPECT_EQ(refused["reason"], "invalid_input");
    EXPECT_EQ(hub.requests().size(), hub_before);
    EXPECT_EQ(catalog.requests().size(), catalog_before);

    set(c.off, true);
    const auto before = asked(c.off);
    (void)first_answer(c.frame);
    EXPECT_TRUE(soon([&] { return asked(c.off) > before; }, 20s)) << "the frame never reached its stand-in";
  }
}

}  // namespace
}  // namespace quorva::testing

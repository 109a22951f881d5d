// A phone switches to a model that cannot serve, against the real bridge on loopback and the stand-in
// llama-server: a file whose header does not read is refused while the running model keeps serving; one
// whose server exits while loading is answered as a failed load at once, and the previous model comes back.
// A chat after each is served; a chat while no model could be loaded is told so, not "still loading".

#include <gtest/gtest.h>

#include <fstream>

#include "llm/engine/status.hpp"
#include "network/bridge_harness.hpp"
#include "support/engine_boot.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPhone;

std::string standin_model(const std::string& behavior = "") {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("llama.context_length", testing::gguf::u32(4096));
  if (!behavior.empty()) w.kv("quorva.standin.behavior", testing::gguf::str(behavior));
  return w.bytes();
}

// Bytes that are no GGUF file at all.
std::string noise(std::size_t n = 4096) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return out;
}

// Pushed frames carry "request_id": null.
bool answers(const json& frame, const std::string& rid) {
  const auto it = frame.find("request_id");
  return it != frame.end() && it->is_string() && *it == rid;
}

class PhoneModelSwitchFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::private_llama_standin(h.home.app_data() / "llama");
    const auto models = h.home.app_data() / "models";
    std::filesystem::create_directories(models);
    std::ofstream(models / "alpha.gguf", std::ios::binary) << standin_model();
    std::ofstream(models / "noise.gguf", std::ios::binary) << noise();
    std::ofstream(models / "quits.gguf", std::ios::binary) << standin_model("early_exit");
    std::ofstream(models / "newer.gguf", std::ios::binary) << standin_model("unknown_arch");
    ASSERT_TRUE(h.start());
    h.pair(phone);
    h.confirm_pairing();
  }

  // The answer to a switch: the reply or the error frame.
  json switch_to(const std::string& id) {
    const std::string rid = "s-" + id + "-" + std::to_string(++asked);
    EXPECT_TRUE(phone.send_json({{"type", "set_active_model"}, {"request_id", rid}, {"id", id}}));
    for (;;) {
      auto f = phone.read_json(30s);
      if (!f) return json();
      if (answers(*f, rid)) return *f;
    }
  }

  // The frames of one chat, to its "done" or "error".
  std::vector<json> chat() {
    const std::string rid = "c-" + std::to_string(++asked);
    EXPECT_TRUE(phone.send_json({{"type", "generate"}, {"request_id", rid}, {"v", 2},
                                 {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}));
    std::vector<json> out;
    for (;;) {
      auto f = phone.read_json(30s);
      if (!f) return out;
      if (!answers(*f, rid)) continue;
      out.push_back(*f);
      const auto type = f->value("type", "");
      if (type == "done" || type == "error") return out;
    }
  }

  bool engine_ready_again() {
    return testing::eventually([&] { return h.state->engine_status->read_blocking()->ready; }, 30s);
  }

  std::optional<int> child_pid() {
    auto slot = h.state->llama_server_child->lock_blocking();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->pid();
  }
  std::optional<std::string> active() { return *h.state->active_llm_model_id->read_blocking(); }

  BridgeHarness h{testing::short_endpoints(), {}, testing::engine_boot_on_free_port(15s)};
  TestPhone phone;
  int asked = 0;
};

TEST_F(PhoneModelSwitchFailure, TheOldModelKeepsServingAndAChatAfterEachIsAnswered) {
  const auto ok = switch_to("alpha");
  ASSERT_EQ(ok.value("type", ""), "set_active_model_reply") << ok.dump();
  const auto alpha_pid = child_pid();
  ASSERT_TRUE(alpha_pid);

  // Refused before anything is stopped: the same server serves alpha, and the chat is answered.
  const auto refused = switch_to("noise");
  EXPECT_EQ(refused, (json{{"type", "set_active_model_error"}, {"request_id", refused["request_id"]},
                           {"reason", "model_load_failed"}}));
  EXPECT_EQ(child_pid(), alpha_pid);
  EXPECT_EQ(active(), "alpha");
  auto after_refusal = chat();
  ASSERT_FALSE(after_refusal.empty());
  EXPECT_EQ(after_refusal.back()["type"], "done") << after_refusal.back().dump();

  // Started and exited while loading: a failed load, not a time-out; alpha is active and comes back.
  for (const std::string id : {"quits", "newer"}) {
    SCOPED_TRACE(id);
    const auto failed = switch_to(id);
    EXPECT_EQ(failed.value("type", ""), "set_active_model_error") << failed.dump();
    EXPECT_EQ(failed.value("reason", ""), "model_load_failed");
    EXPECT_EQ(active(), "alpha");
    ASSERT_TRUE(engine_ready_again());
    EXPECT_EQ(*h.state->running_model_path->read_blocking(), (h.home.app_data() / "models" / "alpha.gguf").string());
    auto after = chat();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["type"], "done") << after.back().dump();
  }

  // The phone's list still marks alpha active.
  ASSERT_TRUE(phone.send_json({{"type", "list_models"}, {"request_id", "l1"}}));
  auto listed = phone.read_until_type("list_models_reply", 20s);
  ASSERT_TRUE(listed);
  for (const auto& m : (*listed)["models"]) EXPECT_EQ(m["active"], m["id"] == "alpha") << m.dump();
}

TEST_F(PhoneModelSwitchFailure, WithNothingToGoBackToAChatIsToldTheLoadFailed) {
  // No model served before: the failed load leaves the engine failed, with the server's reason.
  const auto failed = switch_to("newer");
  EXPECT_EQ(failed.value("reason", ""), "model_load_failed") << failed.dump();
  EXPECT_FALSE(child_pid());
  const auto status = *h.state->engine_status->read_blocking();
  EXPECT_EQ(status.error, "unsupported_arch");
  EXPECT_TRUE(status.detail);

  const auto refused = chat();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["type"], "error");
  EXPECT_EQ(refused[0]["message"], "model_load_failed");

  // A good model then serves, and chats go through.
  const auto ok = switch_to("alpha");
  ASSERT_EQ(ok.value("type", ""), "set_active_model_reply") << ok.dump();
  auto served = chat();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back()["type"], "done") << served.back().dump();
}

}  // namespace
}  // namespace quorva::network

// The language-model operations asked through both doors, the window's command and a phone's request, on
// one real state with the stand-in llama-server: the same effect on the engine, the settings and the phones'
// channel, and the door's own differences.

#include <gtest/gtest.h>

#include <fstream>

#include "config/settings.hpp"
#include "doors_fixture.hpp"
#include "ipc/command_table.hpp"
#include "llm/server/sidecar.hpp"
#include "support/engine_boot.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"
#include "support/sent_messages.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;

enum class Door { window, phone };

std::string door_name(const ::testing::TestParamInfo<Door>& info) {
  return info.param == Door::window ? "Window" : "Phone";
}

class BothDoors : public DoorsFixture, public ::testing::WithParamInterface<Door> {
 protected:
  BothDoors() : DoorsFixture(engine_boot_on_free_port(std::chrono::seconds(5), std::chrono::milliseconds(800))) {
    private_llama_standin(home_.app_data() / "llama");
    for (const char* id : {"alpha", "beta"}) {
      const auto dir = home_.app_data() / "models";
      std::filesystem::create_directories(dir);
      gguf::Writer w;
      w.kv("general.architecture", gguf::str("llama"));
      std::ofstream(dir / (std::string(id) + ".gguf"), std::ios::binary) << w.bytes();
    }
  }
  ~BothDoors() override { llm::engine::status::kill_server_child_blocking(state_->llama_server_child); }

  // Asks through the door under test; true when it answered success.
  bool switch_to(const std::string& id) {
    if (GetParam() == Door::window) return command("set_active_model", {{"id", id}}).ok;
    auto s = session();
    EXPECT_TRUE(send(s, {{"type", "set_active_model"}, {"request_id", "a"}, {"id", id}}).has_value());
    const auto reply = next(s, std::chrono::seconds(20));
    return reply && (*reply)["type"] == "set_active_model_reply";
  }
  // The listed ids, and the one marked active, through the door under test.
  std::pair<std::vector<std::string>, std::vector<std::string>> listed() {
    json models;
    if (GetParam() == Door::window) {
      models = window_json("list_models");
    } else {
      auto s = session();
      EXPECT_TRUE(send(s, {{"type", "list_models"}, {"request_id", "l"}}).has_value());
      models = next(s).value_or(json::object()).value("models", json::array());
    }
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& m : models) {
      out.first.push_back(m["id"]);
      if (m["active"] == true) out.second.push_back(m["id"]);
    }
    return out;
  }
  std::vector<json> peer_frames(std::string_view type) { return peers_.of(type); }

  PhoneMessages peers_{state_->peer_broadcast.subscribe()};
};

TEST_P(BothDoors, SetActiveModelServesSavesAndTellsThePhones) {
  ASSERT_TRUE(switch_to("alpha"));
  {
    auto running = state_->running_model_path->read_blocking();
    ASSERT_TRUE(running->has_value());
    EXPECT_TRUE(llm::server::sidecar::same_path(**running, home_.app_data() / "models" / "alpha.gguf"));
  }
  EXPECT_EQ(active(), std::optional<std::string>("alpha"));
  EXPECT_EQ(config::load().active_llm_model_id, std::optional<std::string>("alpha"));
  const auto statuses = window_events("engine_status:changed");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2]["stage"], "warming");
  EXPECT_EQ(statuses.back()["stage"], "ready");
  ASSERT_TRUE(soon([&] { return !peer_frames("active_model_changed").empty(); }));
  EXPECT_EQ(peer_frames("active_model_changed"), (std::vector<json>{{{"type", "active_model_changed"}, {"id", "alpha"}}}));
  // The window's own page made its change; a phone's change is news to the window.
  const auto told = window_events("settings:active-model-changed");
  if (GetParam() == Door::phone)
    EXPECT_EQ(told, (std::vector<json>{{{"id", "alpha"}}}));
  else
    EXPECT_TRUE(told.empty());

  // An id of no file changes nothing, in either door's words.
  EXPECT_FALSE(switch_to("missing"));
  EXPECT_EQ(active(), std::optional<std::string>("alpha"));
}

// A model whose file name holds bytes that are not UTF-8 (copied from an old disk) is chosen by the id the list
// gives it, and the server opens it by its bytes; one that cannot load is named by its file in the failure.
TEST_P(BothDoors, AModelWhoseFileNameIsNotUtf8IsChosenAndServed) {
  const auto dir = home_.app_data() / "models";
  const auto old = dir / "old-\xff\xfe-q4_0.gguf";
  gguf::Writer good;
  good.kv("general.architecture", gguf::str("llama"));
  write_file(old, good.bytes());
  gguf::Writer bad;
  bad.kv("general.architecture", gguf::str("llama")).kv("quorva.standin.behavior", gguf::str("unknown_arch"));
  write_file(dir / "bad-\xff-q4_0.gguf", bad.bytes());

  const std::string id = "old-\uFFFD\uFFFD-q4_0";
  ASSERT_TRUE(switch_to(id));
  {
    auto running = state_->running_model_path->read_blocking();
    ASSERT_TRUE(running->has_value());
    EXPECT_TRUE(llm::server::sidecar::same_path(**running, old));
  }
  EXPECT_EQ(active(), std::optional<std::string>(id));
  EXPECT_EQ(window_events("engine_status:changed").back()["stage"], "ready");

  EXPECT_FALSE(switch_to("bad-\uFFFD-q4_0"));
  EXPECT_EQ(active(), std::optional<std::string>(id));
  bool named = false;
  for (const auto& status : window_events("engine_status:changed")) {
    if (status["stage"] != "failed") continue;
    EXPECT_EQ(status["error"], "unsupported_arch") << status.dump();
    EXPECT_EQ(status.value("file_name", ""), "bad-\uFFFD-q4_0.gguf") << status.dump();
    named = true;
  }
  EXPECT_TRUE(named);
}

TEST_P(BothDoors, ListModelsMarksTheActiveOne) {
  backend_->set_models(std::vector<llm::ModelInfo>{model_info("alpha"), model_info("beta")});
  EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::vector<std::string>>{{"alpha", "beta"}, {}}));
  set_active("beta");
  EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::vector<std::string>>{{"alpha", "beta"}, {"beta"}}));
  backend_->set_models(std::unexpected(llm::BackendError::unreachable("down")));
  EXPECT_EQ(listed().first, std::vector<std::string>{}) << "a failing backend lists nothing";
}

INSTANTIATE_TEST_SUITE_P(Doors, BothDoors, ::testing::Values(Door::window, Door::phone), door_name);

}  // namespace
}  // namespace quorva::testing

// Phone chat end to end: the core on a temporary home with the bridge on a free loopback port, the stand-in
// llama-server as the installed program on a free engine port, and two phones: the program's own test phone
// and the python3-dissononce phone. Both pair, list the models and chat; one switches the model (the other
// is told), cancels, and both resume a chat after reconnecting with their long-lived key.

#include <gtest/gtest.h>

#include <fstream>

#include "llm/engine/status.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge_harness.hpp"
#include "support/engine_boot.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"
#include "support/paths.hpp"
#include "support/python_phone.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPhone;

state::BootOptions engine_boot() {
  return testing::engine_boot_on_free_port(15s);
}

using testing::run_python_phone;
using testing::unhex;

std::vector<json> of_type(const json& frames, std::string_view type, std::string_view rid = {}) {
  std::vector<json> out;
  for (const auto& f : frames)
    if (f.value("type", "") == type && (rid.empty() || f.value("request_id", "") == rid)) out.push_back(f);
  return out;
}

// Reads until the "done" or "error" of `rid`; returns the frames of that generation.
std::vector<json> read_generation(TestPhone& phone, const std::string& rid) {
  std::vector<json> out;
  for (;;) {
    auto f = phone.read_json(20s);
    if (!f) return out;
    if (f->value("request_id", "") != rid) continue;
    out.push_back(*f);
    const auto type = f->value("type", "");
    if (type == "done" || type == "error") return out;
  }
}

std::string text_of(const std::vector<json>& frames) {
  std::string s;
  for (const auto& f : frames)
    if (f.value("type", "") == "token") s += f["delta"].get<std::string>();
  return s;
}

TEST(PhoneChatE2E, TwoPhonesListSwitchChatCancelAndResume) {
  // The stand-in streams 12 tokens per answer, 40 ms apart: slow enough to cancel and to drop mid-stream.
  testing::ScopedEnv tokens("QUORVA_STANDIN_TOKENS", "12");
  testing::ScopedEnv delay("QUORVA_STANDIN_TOKEN_DELAY_MS", "40");
  BridgeHarness h(testing::short_endpoints(), {}, engine_boot());
  testing::private_llama_standin(h.home.app_data() / "llama");
  const auto models = h.home.app_data() / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "alpha.gguf", std::ios::binary) << testing::standin_gguf();
  std::ofstream(models / "beta.gguf", std::ios::binary) << testing::standin_gguf();
  h.state->runtime_pulse->status_visible->store(true);
  ASSERT_TRUE(h.start());

  // Phone A (the program's test phone) pairs.
  TestPhone a;
  const std::string a_id = h.pair(a);
  h.confirm_pairing();

  // Phone B (dissononce) pairs, lists the models and waits for the switch phone A makes.
  const auto b_identity = *crypto::StaticKeypair::generate();
  auto qr = h.new_qr();
  std::thread switcher([&] {
    if (!h.wait_event("device:online", 2, 20s)) return;
    h.confirm_pairing();
    ASSERT_TRUE(a.send_json({{"type", "set_active_model"}, {"request_id", "s1"}, {"id", "alpha"}}));
  });
  auto b1 = run_python_phone(qr.port, b_identity, qr.desktop_static, qr.psk,
                             {{{"type", "device_info"}, {"request_id", "b-0"}}, {{"type", "list_models"}, {"request_id", "b-1"}}},
                             "active_model_changed");
  switcher.join();
  ASSERT_FALSE(b1.is_null());
  const auto b_key = unhex(b1["device_key"].get<std::string>());
  const auto b_list = of_type(b1["frames"], "list_models_reply");
  ASSERT_EQ(b_list.size(), 1u);
  ASSERT_EQ(b_list[0]["models"].size(), 2u);
  EXPECT_EQ(of_type(b1["frames"], "active_model_changed").back()["id"], "alpha");

  auto switched = a.read_until_type("set_active_model_reply", 30s);
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["id"], "alpha");

  // Phone A lists the models: alpha is active.
  ASSERT_TRUE(a.send_json({{"type", "list_models"}, {"request_id", "l1"}}));
  auto listed = a.read_until_type("list_models_reply");
  ASSERT_TRUE(listed);
  for (const auto& m : (*listed)["models"]) EXPECT_EQ(m["active"], m["id"] == "alpha") << m.dump();

  // A chat: tokens, then "done"; the first token carries the queue depth.
  ASSERT_TRUE(a.send_json({{"type", "generate"}, {"request_id", "a1"}, {"v", 2},
                           {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}}));
  auto chat = read_generation(a, "a1");
  ASSERT_EQ(chat.size(), 13u);
  EXPECT_EQ(chat[0]["queue_depth"], 0);
  EXPECT_FALSE(chat[1].contains("queue_depth"));
  EXPECT_EQ(chat.back(), (json{{"type", "done"}, {"request_id", "a1"}}));
  EXPECT_EQ(text_of(chat), "Hello from the stand-in llama server.Hello from the stand");

  // Cancel after the first token: "done" comes well before the twelfth token.
  ASSERT_TRUE(a.send_json({{"type", "generate"}, {"request_id", "a2"}, {"messages", json::array()}}));
  auto first = a.read_until_type("token", 20s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(a.send_json({{"type", "cancel"}, {"request_id", "a2"}}));
  auto cancelled = read_generation(a, "a2");
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back()["type"], "done");
  EXPECT_LT(cancelled.size(), 11u);

  // Phone B cancels at once: the stream ends at its first item, with "done" and no token.
  auto b_cancel = run_python_phone(h.port, b_identity, h.state->static_keypair->public_key, b_key,
                                   {{{"type", "device_info"}},
                                    {{"type", "generate"}, {"request_id", "b-cancel"}, {"messages", json::array()}},
                                    {{"type", "cancel"}, {"request_id", "b-cancel"}}},
                                   "done");
  ASSERT_FALSE(b_cancel.is_null());
  EXPECT_TRUE(of_type(b_cancel["frames"], "token", "b-cancel").empty());
  EXPECT_EQ(of_type(b_cancel["frames"], "done", "b-cancel").size(), 1u);

  // Phone B chats and drops the connection after its first token; the stream stops at its next token.
  auto b2 = run_python_phone(h.port, b_identity, h.state->static_keypair->public_key, b_key,
                             {{{"type", "device_info"}}, {{"type", "generate"}, {"request_id", "b-chat"}, {"v", 2},
                                                          {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}},
                             "token");
  ASSERT_FALSE(b2.is_null());
  ASSERT_TRUE(testing::eventually([&] {
    auto map = h.state->generate_replays->lock_blocking();
    for (const auto& [key, entry] : *map)
      if (key.request_id == "b-chat" && entry.done) return true;
    return false;
  }));
  auto b3 = run_python_phone(h.port, b_identity, h.state->static_keypair->public_key, b_key,
                             {{{"type", "device_info"}}, {{"type", "resume_generate"}, {"request_id", "b-chat"}, {"cursor", 0}}},
                             "done");
  ASSERT_FALSE(b3.is_null());
  const auto resumed_b = of_type(b3["frames"], "token", "b-chat");
  ASSERT_GE(resumed_b.size(), 1u);
  EXPECT_EQ(resumed_b[0]["delta"], "Hello");
  for (const auto& f : resumed_b) EXPECT_FALSE(f.contains("queue_depth"));
  // Its session's end stopped the answer: the resume says it was cut.
  EXPECT_EQ(of_type(b3["frames"], "done", "b-chat").back(), (json{{"type", "done"}, {"request_id", "b-chat"}, {"cut", true}}));
  // The one phone B cancelled itself ends plainly, also when resumed.
  auto b5 = run_python_phone(h.port, b_identity, h.state->static_keypair->public_key, b_key,
                             {{{"type", "device_info"}}, {{"type", "resume_generate"}, {"request_id", "b-cancel"}}}, "done");
  ASSERT_FALSE(b5.is_null());
  EXPECT_EQ(of_type(b5["frames"], "done", "b-cancel").back(), (json{{"type", "done"}, {"request_id", "b-cancel"}}));

  // Phone A drops mid-stream, reconnects with its long-lived key and resumes: buffered tokens, then "done"
  // marked as cut.
  ASSERT_TRUE(a.send_json({{"type", "generate"}, {"request_id", "a3"}, {"messages", json::array()}}));
  ASSERT_TRUE(a.read_until_type("token", 20s));
  const auto a_key = a.long_lived_psk();
  a.close();
  ASSERT_TRUE(testing::eventually([&] {
    auto map = h.state->generate_replays->lock_blocking();
    auto it = map->find({a_id, "a3"});
    return it != map->end() && it->second.done;
  }));
  TestPhone again(a.identity());
  ASSERT_TRUE(again.connect("127.0.0.1", h.port));
  ASSERT_TRUE(again.handshake(h.state->static_keypair->public_key, a_key));
  ASSERT_TRUE(again.send_json({{"type", "resume_generate"}, {"request_id", "a3"}}));
  auto resumed_a = read_generation(again, "a3");
  ASSERT_GE(resumed_a.size(), 2u);
  EXPECT_EQ(resumed_a[0], (json{{"type", "token"}, {"request_id", "a3"}, {"delta", "Hello"}}));
  EXPECT_EQ(resumed_a.back(), (json{{"type", "done"}, {"request_id", "a3"}, {"cut", true}}));
  EXPECT_LT(resumed_a.size(), 13u) << "the stream went on after the phone had gone";
  // The generation phone A cancelled on its first connection ends with a plain "done", resumed or not.
  ASSERT_TRUE(again.send_json({{"type", "resume_generate"}, {"request_id", "a2"}}));
  auto resumed_cancel = read_generation(again, "a2");
  ASSERT_FALSE(resumed_cancel.empty());
  EXPECT_EQ(resumed_cancel.back(), (json{{"type", "done"}, {"request_id", "a2"}}));
  // A finished answer is never marked, though its phone has gone since.
  ASSERT_TRUE(again.send_json({{"type", "resume_generate"}, {"request_id", "a1"}, {"cursor", 12}}));
  EXPECT_EQ(read_generation(again, "a1"), (std::vector<json>{{{"type", "done"}, {"request_id", "a1"}}}));
  // Phone B cannot take phone A's generation.
  auto b4 = run_python_phone(h.port, b_identity, h.state->static_keypair->public_key, b_key,
                             {{{"type", "device_info"}}, {{"type", "resume_generate"}, {"request_id", "a3"}}}, "error");
  ASSERT_FALSE(b4.is_null());
  EXPECT_EQ(of_type(b4["frames"], "error").back()["message"], "not_your_request");

  // The window followed the chats.
  EXPECT_GE(h.count("runtime_metrics:changed"), 3u);
  EXPECT_GE(h.count("runtime_counters:changed"), 1u);
  EXPECT_GE(h.count("engine_status:changed"), 2u);
  EXPECT_EQ(h.count("settings:active-model-changed"), 1u);

  again.close();
  llm::engine::status::kill_server_child_blocking(h.state->llama_server_child);
}

}  // namespace
}  // namespace quorva::network

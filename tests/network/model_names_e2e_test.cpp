// Two models of one family, told apart end to end: the core on a temporary home, the window's own command
// table and a paired test phone on the same core. The window lists each model under its whole name with its
// file; the phone hears the same whole names.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "ipc/command_fixture.hpp"
#include "ipc/command_table.hpp"
#include "network/bridge_harness.hpp"
#include "support/engine_boot.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"
#include "support/temp_home.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace g = testing::gguf;

// Pairs `phone` with the started core and asks it for the model list: its reply.
std::optional<json> paired_list(testing::BridgeHarness& h, testing::TestPhone& phone) {
  h.pair(phone);
  h.confirm_pairing();
  if (!phone.send_json({{"type", "list_models"}, {"request_id", "l1"}})) return std::nullopt;
  return phone.read_until_type("list_models_reply", 20s);
}

TEST(ModelNamesE2E, TwoNamesThatShareTheirFirstWordsReadWholeOnTheWindowAndThePhone) {
  testing::BridgeHarness h(testing::short_endpoints(), {}, testing::engine_boot_on_free_port(15s));
  const auto models = h.home.app_data() / "models";
  std::filesystem::create_directories(models);
  const std::map<std::string, std::string> files = {{"tiny-llama-one-Q4_K_M.gguf", "Tiny Llama One"},
                                                    {"tiny-llama-two-Q4_K_M.gguf", "Tiny Llama Two"}};
  for (const auto& [file, name] : files)
    testing::write_file(models / file,
                        g::Writer().kv("general.architecture", g::str("llama")).kv("general.name", g::str(name)).bytes());
  ASSERT_TRUE(h.start());

  ipc::CommandTable desk(h.rt, h.state, h.app, ipc::CommandServices{});
  const auto answer = testing::call_on(desk, "list_models", json::object());
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto window = json::parse(answer.json);
  ASSERT_EQ(window.size(), files.size()) << window.dump();
  for (const auto& row : window) {
    const auto file = row.at("file_name").get<std::string>();
    ASSERT_TRUE(files.contains(file)) << row.dump();
    EXPECT_EQ(row.at("name"), files.at(file)) << row.dump();
  }

  testing::TestPhone phone;
  const auto listed = paired_list(h, phone);
  ASSERT_TRUE(listed);
  std::multiset<std::string> names;
  for (const auto& m : (*listed)["models"]) {
    names.insert(m.at("name").get<std::string>());
    EXPECT_FALSE(m.contains("file_name")) << m.dump();
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"Tiny Llama One", "Tiny Llama Two"}));
}

// Names as the disk and the headers have them, heard by a phone: a header name and a file name carrying a
// right-to-left override arrive with the override replaced, never reversing what follows; their ids are the
// stems as they were. A model whose file name holds bytes that are not UTF-8 is chosen by its listed id and
// served: the stand-in opens the path it is given.
TEST(ModelNamesE2E, APhoneHearsNamesWithoutDirectionControlsAndChoosesAModelWhoseFileNameIsNotUtf8) {
  testing::BridgeHarness h(testing::short_endpoints(), {}, testing::engine_boot_on_free_port(15s));
  testing::private_llama_standin(h.home.app_data() / "llama");
  const auto models = h.home.app_data() / "models";
  std::filesystem::create_directories(models);
  auto named = [](const std::string& name) {
    return g::Writer().kv("general.architecture", g::str("llama")).kv("general.name", g::str(name)).bytes();
  };
  testing::write_file(models / "evil.gguf", named("\u202eevil\u202c name"));
  testing::write_file(models / "rtl-\u202egnp.exe.gguf", g::Writer().kv("general.architecture", g::str("llama")).bytes());
  testing::write_file(models / "old-\xff\xfe-q4_0.gguf", named("Old disk model"));
  ASSERT_TRUE(h.start());

  testing::TestPhone phone;
  const auto listed = paired_list(h, phone);
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> names;
  for (const auto& m : (*listed)["models"]) names[m.at("id").get<std::string>()] = m.at("name").get<std::string>();
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"evil", "\uFFFDevil\uFFFD name"},
                                                       {"rtl-\u202egnp.exe", "Rtl \uFFFDgnp Exe"},
                                                       {"old-\uFFFD\uFFFD-q4_0", "Old disk model"}}))
      << listed->dump();

  ASSERT_TRUE(phone.send_json({{"type", "set_active_model"}, {"request_id", "s1"}, {"id", "old-\uFFFD\uFFFD-q4_0"}}));
  const auto chosen = phone.read_until_type("set_active_model_reply", 60s);
  ASSERT_TRUE(chosen) << "the model whose file name is not UTF-8 did not start";
  auto running = h.state->running_model_path->read_blocking();
  ASSERT_TRUE(running->has_value());
  EXPECT_EQ(**running, (models / "old-\xff\xfe-q4_0.gguf").string());
}

}  // namespace
}  // namespace quorva::network

// Two models of one family, told apart end to end: the core on a temporary home, the window's own command
// table and a paired test phone on the same core. The window lists each model under its whole name with its
// file; the phone hears the same whole names.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "ipc/command_fixture.hpp"
#include "ipc/command_table.hpp"
#include "network/bridge_harness.hpp"
#include "support/engine_boot.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace g = testing::gguf;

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
  h.pair(phone);
  h.confirm_pairing();
  ASSERT_TRUE(phone.send_json({{"type", "list_models"}, {"request_id", "l1"}}));
  const auto listed = phone.read_until_type("list_models_reply", 20s);
  ASSERT_TRUE(listed);
  std::multiset<std::string> names;
  for (const auto& m : (*listed)["models"]) {
    names.insert(m.at("name").get<std::string>());
    EXPECT_FALSE(m.contains("file_name")) << m.dump();
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"Tiny Llama One", "Tiny Llama Two"}));
}

}  // namespace
}  // namespace quorva::network

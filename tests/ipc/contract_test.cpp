/*
 * Pins the JSON description of the commands, the error kinds and the events. One test feeds
 * hand-made lists to write() and compares the whole result; others take the real lists from
 * assemble_commands() and assemble_events() and check their sizes and chosen entries. Comparisons
 * are made on parsed JSON, so spacing and the order of object keys are free while the order of
 * arrays counts. The tests share no state, as each builds its own lists.
 */
#include "ipc/contract.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "ipc/command_table.hpp"

namespace quorva::ipc::contract {
namespace {

TEST(CommandContract, WritesNameKindAndArgumentsOfEachCommandTheErrorKindsAndTheEvents) {
  // An argument is given as key, type and whether it is optional. Mode::task is written as
  // "async", and the last bool of a command has no counterpart in the expected JSON.
  const std::vector<CommandInfo> commands = {
      {"app_version", Mode::sync, {}, true},
      {"install_model", Mode::task, {{"repoOrUrl", "string", false}, {"downloadMmproj", "bool", true}}, false},
  };
  using runtime::Payload;
  // The keys are one text split at blanks, where a trailing "?" marks an optional key: "model_id
  // name?" gives model_id as required and name as optional. Payload kinds combine as flags, so
  // string | object comes out as "object", "string" whatever order they are written in here.
  const std::vector<runtime::EventSpec> events = {
      {"model_install:done", Payload::string | Payload::object, "id"},
      {"mmproj_install:started", Payload::object, "model_id name?"},
      {"confirm:quit", Payload::null},
  };
  const auto written = nlohmann::json::parse(write(commands, events));
  // The two error lists are not arguments of write(), which adds them itself; a new kind or cause
  // therefore needs its place in this text as well.
  const auto expected = nlohmann::json::parse(R"({
    "commands": [
      {"name": "app_version", "kind": "sync", "args": []},
      {"name": "install_model", "kind": "async",
       "args": [{"key": "repoOrUrl", "type": "string", "optional": false},
                {"key": "downloadMmproj", "type": "bool", "optional": true}]}
    ],
    "ipcErrorKinds": ["not_implemented", "ollama_not_running", "backend_unreachable", "rate_limited", "not_found",
                      "unauthorized", "bad_response", "pairing_handshake_failed", "pairing_expired",
                      "storage_error", "invalid_input", "io_error", "engine_load_timeout", "install_in_progress",
                      "engine_load_failed",
                      "image_warm_oom", "image_warm_oom_host_ram"],
    "ipcErrorCauses": ["needs_approval", "rate_limited", "not_found", "server_error", "offline", "refused",
                       "unreadable", "disk_full", "permission_denied", "read_only"],
    "events": [
      {"name": "model_install:done", "payload": ["object", "string"], "keys": [{"key": "id", "optional": false}]},
      {"name": "mmproj_install:started", "payload": ["object"],
       "keys": [{"key": "model_id", "optional": false}, {"key": "name", "optional": true}]},
      {"name": "confirm:quit", "payload": ["null"], "keys": []}
    ]
  })");
  EXPECT_EQ(written, expected);
}

TEST(CommandContract, ErrorKindsAreTheTextsOfEveryKind) {
  const auto kinds = ipc_error_kinds();
  // The count is the last enumerator's value plus one, 16 + 1 = 17. This holds while the values
  // run from 0 without gaps and image_warm_oom_host_ram stays last.
  ASSERT_EQ(kinds.size(), static_cast<std::size_t>(IpcError::Kind::image_warm_oom_host_ram) + 1);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto kind = static_cast<IpcError::Kind>(i);
    EXPECT_EQ(kinds[i], to_string(kind));
    // For these three kinds just the text is compared, not the JSON of an error built from the
    // kind alone.
    if (kind != IpcError::Kind::engine_load_failed && kind != IpcError::Kind::image_warm_oom &&
        kind != IpcError::Kind::image_warm_oom_host_ram) {
      EXPECT_EQ(IpcError(kind).to_json().at("kind"), kinds[i]);
    }
  }
}

TEST(CommandContract, TheWholeTableInRegistrationOrder) {
  std::vector<CommandInfo> infos;
  // Empty services are enough, because the test reads each command's description and runs none of
  // them.
  for (const auto& c : assemble_commands({})) infos.push_back(c.info);
  const auto written = nlohmann::json::parse(write(infos));
  // Indexes run from 0 to 118. A command added or moved ahead of a checked position shifts it, so
  // the count and the positions below change together.
  ASSERT_EQ(written.at("commands").size(), 119u);
  EXPECT_EQ(written["commands"][0]["name"], "app_version");
  EXPECT_EQ(written["commands"][115]["name"], "mark_chat_started");
  EXPECT_EQ(written["commands"][116]["name"], "get_settings_notice");
  EXPECT_EQ(written["commands"][117]["name"], "get_downloads_notice");
  EXPECT_EQ(written["commands"][118]["name"], "remove_download_part");
  EXPECT_EQ(written["commands"][101],
            nlohmann::json::parse(R"({"name":"set_general_settings","kind":"sync","args":[
              {"key":"minimizeToTray","type":"bool","optional":false},
              {"key":"confirmOnQuit","type":"bool","optional":false}]})"));
}

TEST(CommandContract, EveryAreaListsItsEventsAndNoEventTwice) {
  const auto events = assemble_events();
  std::set<std::string_view> names;
  // insert() reports false for a name already in the set, so a duplicate is named in the failure
  // and the loop goes on.
  for (const auto& e : events) EXPECT_TRUE(names.insert(e.name()).second) << e.name();
  // The window's events but the shell's own two.
  EXPECT_EQ(events.size(), 55u);
  EXPECT_TRUE(names.contains("model_install:progress"));
  EXPECT_TRUE(names.contains("image_lora_install:failed"));
  EXPECT_FALSE(names.contains("confirm:quit"));
}

TEST(CommandContract, AnEventListedTwiceIsAFaultOfTheBuild) {
  CommandList list;
  list.event(runtime::EventSpec{"a:b", runtime::Payload::null});
  list.event(runtime::EventSpec{"a:c", runtime::Payload::null});
  EXPECT_NO_THROW(checked_events(list));
  // The payload and keys differ from the first "a:b", so the name alone makes it a duplicate.
  list.event(runtime::EventSpec{"a:b", runtime::Payload::object, "id"});
  EXPECT_THROW(checked_events(list), std::logic_error);
}

}  // namespace
}  // namespace quorva::ipc::contract

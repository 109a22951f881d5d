#pragma once
// Both doors on one booted state: the window's command table and the phones' router over the same AppState
// and recording window, so a test asks through either and compares what each answered and what each left
// on disk and in the window's events.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_fixture.hpp"
#include "network/bridge/handlers/handler_fixture.hpp"
#include "support/sent_messages.hpp"

namespace quorva::testing {

class DoorsFixture : public HandlerFixture {
 protected:
  explicit DoorsFixture(state::BootOptions boot = {}, ipc::CommandServices services = {})
      : HandlerFixture(std::move(boot)),
        table_(std::make_unique<ipc::CommandTable>(rt_, state_, window_, std::move(services))) {}

  // The window's answer to a command.
  ipc::CallAnswer command(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_on(*table_, std::move(name), args);
  }
  // The window's answer as JSON: the result, or {"kind": …} for an error.
  nlohmann::json window_json(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    return nlohmann::json::parse(command(std::move(name), args).json);
  }
  // A phone's first reply to `frame` on a fresh session; the request id is "r" unless the frame has one.
  nlohmann::json phone(nlohmann::json frame, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto s = session();
    if (!frame.contains("request_id")) frame["request_id"] = "r";
    EXPECT_TRUE(send(s, frame).has_value()) << frame.dump();
    auto reply = next(s, wait);
    EXPECT_TRUE(reply.has_value()) << frame.dump();
    return reply.value_or(nlohmann::json());
  }
  std::vector<nlohmann::json> window_events(std::string_view name) const { return window_payloads(*window_, name); }

  std::unique_ptr<ipc::CommandTable> table_;
};

}  // namespace quorva::testing

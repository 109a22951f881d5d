/*
 * Pins the exact JSON text of the frames built for replies and errors. Comparing dumped strings
 * also fixes the key order, which nlohmann::json sorts by name.
 */
#include "network/bridge/handlers/reply.hpp"

#include <gtest/gtest.h>

namespace quorva::network::bridge::handlers::reply {
namespace {

TEST(Reply, OkMergesThePayloadIntoASortedFrame) {
  EXPECT_EQ(ok("r1", "list_models_reply", nlohmann::json{{"zeta", 1}, {"alpha", 2}}).dump(),
            R"({"alpha":2,"request_id":"r1","type":"list_models_reply","zeta":1})");
  // Without a request id the key stays in the frame as null, and an empty payload adds nothing.
  EXPECT_EQ(ok(std::nullopt, "list_models_reply", nlohmann::json::object()).dump(),
            R"({"request_id":null,"type":"list_models_reply"})");
  // The payload's own header keys win.
  EXPECT_EQ(ok("r", "a", nlohmann::json{{"type", "x"}, {"request_id", "other"}}).dump(),
            R"({"request_id":"other","type":"x"})");
  // Anything but an object is dropped.
  for (const auto& payload :
       {nlohmann::json::array({1}), nlohmann::json(nullptr), nlohmann::json("s"), nlohmann::json(3)})
    EXPECT_EQ(ok("r", "t", payload).dump(), R"({"request_id":"r","type":"t"})");
}

// err_reason takes the frame type from its caller and puts the code under "reason", keeping even
// an empty one; err_message uses the fixed type "error" and puts the code under "message".
TEST(Reply, ErrorShapes) {
  EXPECT_EQ(err_reason("r", "set_active_model_error", "model_not_found").dump(),
            R"({"reason":"model_not_found","request_id":"r","type":"set_active_model_error"})");
  EXPECT_EQ(err_reason(std::nullopt, "x_error", "").dump(),
            R"({"reason":"","request_id":null,"type":"x_error"})");
  EXPECT_EQ(err_message("r", "engine_loading").dump(),
            R"({"message":"engine_loading","request_id":"r","type":"error"})");
  EXPECT_EQ(err_message(std::nullopt, "replay_not_available").dump(),
            R"({"message":"replay_not_available","request_id":null,"type":"error"})");
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::reply

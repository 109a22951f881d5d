// The image warm state told to the phones: one message per state, keys in ascending order, and a send with
// no phone connected is no failure.
#include "network/bridge/handlers/image_settings.hpp"

#include <gtest/gtest.h>

namespace quorva::network::bridge::handlers::image_settings {
namespace {

using image::runner::server_supervisor::ImageWarmState;

TEST(ImageWarmBroadcast, OneMessagePerStateWithWarmTrueOnlyWhenWarm) {
  runtime::PeerBroadcast peers{runtime::kPeerBroadcastCapacity};
  broadcast_image_warm_changed(peers, "nobody-listens", ImageWarmState::warm);  // no receiver: dropped quietly

  auto phone = peers.subscribe();
  const struct {
    ImageWarmState state;
    const char* text;
  } cases[] = {
      {ImageWarmState::idle, R"({"model_id":"","type":"image_model_warm_changed","warm":false,"warm_state":"idle"})"},
      {ImageWarmState::warming,
       R"({"model_id":"sdxl \"base\"","type":"image_model_warm_changed","warm":false,"warm_state":"warming"})"},
      {ImageWarmState::warm,
       R"({"model_id":"sdxl \"base\"","type":"image_model_warm_changed","warm":true,"warm_state":"warm"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    broadcast_image_warm_changed(peers, c.state == ImageWarmState::idle ? "" : "sdxl \"base\"", c.state);
    const auto got = phone.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), c.text);
  }
  EXPECT_FALSE(phone.try_receive());
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::image_settings

#include <gtest/gtest.h>

#include "image/context.hpp"
#include "image/sidecar.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/temp_home.hpp"

namespace quorva::state {
namespace {

TEST(Boot, MakesTheImageContextFromTheImageEndpoints) {
  testing::TempHome home;
  BootOptions options;
  const std::string loopback = "http://127.0.0.1:5999";
  options.image.catalog_download_origins.push_back(loopback);
  auto s = AppState::boot(std::make_shared<testing::FakeSecretStore>(), options);
  ASSERT_TRUE(s->image_context);
  EXPECT_EQ(s->image_context->endpoints, options.image);
  EXPECT_TRUE(image::sidecar::is_safe_civitai_url("http://127.0.0.1:5999/f.safetensors",
                                                  s->image_context->endpoints));

  // Each state has its own: a second boot shares neither the places nor the resident server.
  auto other = AppState::boot(std::make_shared<testing::FakeSecretStore>(), BootOptions{});
  EXPECT_NE(other->image_context, s->image_context);
  EXPECT_FALSE(image::sidecar::is_safe_civitai_url("http://127.0.0.1:5999/f.safetensors",
                                                   other->image_context->endpoints));
  // Every door's context is built on the one image context.
  EXPECT_EQ(s->image_settings_context().image, s->image_context);
  EXPECT_EQ(s->image_assets_context().image, s->image_context);
  EXPECT_EQ(s->catalog_context().image, s->image_context);
  EXPECT_EQ(s->flux_companions_context().image, s->image_context);
  EXPECT_EQ(s->image_services().image, s->image_context);
}

}  // namespace
}  // namespace quorva::state

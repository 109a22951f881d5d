#include <gtest/gtest.h>

#include "image/endpoints.hpp"
#include "image/sidecar.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/temp_home.hpp"

namespace quorva::state {
namespace {

TEST(Boot, KeepsAndInstallsTheImageEndpoints) {
  testing::TempHome home;
  const auto before = image::endpoints();
  BootOptions options;
  const std::string loopback = "http://127.0.0.1:5999";
  options.image.catalog_download_origins.push_back(loopback);
  auto s = AppState::boot(std::make_shared<testing::FakeSecretStore>(), options);
  EXPECT_EQ(s->image_endpoints, options.image);
  EXPECT_EQ(*image::endpoints(), options.image);
  EXPECT_TRUE(image::sidecar::is_safe_civitai_url("http://127.0.0.1:5999/f.safetensors"));
  image::install_endpoints(*before);
}

}  // namespace
}  // namespace quorva::state

// The capability record of the active image model, and the cleaning of the active LoRA list that reads its
// bounds.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "image/catalog.hpp"
#include "image/context.hpp"
#include "image/image_test_home.hpp"
#include "image/ip_adapter.hpp"
#include "image/model_selection.hpp"
#include "image/photomaker.hpp"
#include "image/presets.hpp"
#include "image/state/capabilities.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
namespace st = quorva::image::state;
namespace pm = quorva::image::photomaker;
namespace ipa = quorva::image::ip_adapter;
using quorva::config::ImageLoraBinding;
using quorva::testing::ImageHome;
using quorva::testing::ScopedEnv;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// These two texts must match what the installers log, since the log is how the tests see that a
// background install has started. If the wording changed only there, the checks for absence would
// go on passing without testing anything.
const char* kPhotoMakerStart = "starting silent background install of PhotoMaker v1";
const char* kIpAdapterStart = "starting silent background install of IP-Adapter Plus Face SD 1.5 pack";

// Polls every 10 ms for up to 500 rounds, about five seconds, then tests once more so that a
// change during the last sleep still counts.
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class Capabilities : public ::testing::Test {
 protected:
  // Runs before the test body, so an install started by a capabilities call already finds the fake
  // hub's origin in the context.
  void SetUp() override {
    image_->endpoints.weights_hub = hub_.origin(quorva::testing::FakeHub::Host::hub);
    image_->endpoints.weights_hub_loopback_http = true;
  }
  void TearDown() override {
    // Background installs may outlive the test body and still use the hub and the home folder.
    // Waiting here lets them end before the members are destroyed. The result is ignored, so after
    // the time limit the teardown goes on anyway.
    wait_until([this] {
      return !image_->photomaker_install.in_flight() && !image_->ip_adapter_install.in_flight();
    });
  }

  // Members are destroyed in reverse order: the runtime goes first, then the context, the log
  // capture and the hub, and the home folder last. Keep the runtime at the end, so that it is gone
  // before the things its tasks use.
  ImageHome home_;
  ScopedEnv runner_{"QUORVA_IMAGE_RUNNER", std::nullopt};
  ScopedEnv server_{"QUORVA_IMAGE_SERVER", std::nullopt};
  quorva::testing::FakeHub hub_;
  quorva::testing::LogCapture logs_;
  quorva::image::ImageHandle image_ = quorva::image::make_context();
  quorva::runtime::IoRuntime rt_{2};
};

}  // namespace

TEST_F(Capabilities, TheRecordIsWholeWithoutARunnerOrAModel) {
  const auto caps = st::capabilities_for_active_model(image_, home_.paths(), std::nullopt, &rt_);
  EXPECT_FALSE(caps.engine_available);
  EXPECT_FALSE(caps.runner.installed);
  EXPECT_FALSE(caps.runner.path);
  EXPECT_EQ(caps.runner.source, "leejet/stable-diffusion.cpp");
  EXPECT_THAT(caps.samplers, ElementsAre("euler_a", "euler", "heun", "dpm2", "dpm++2m", "lcm"));
  EXPECT_THAT(caps.schedulers, ElementsAre("default", "discrete", "karras", "exponential", "ays"));
  EXPECT_THAT(caps.model_extensions, ElementsAre("safetensors", "ckpt", "gguf", "bin"));
  EXPECT_THAT(caps.lora_extensions, ElementsAre("safetensors", "pt", "bin"));
  EXPECT_EQ(caps.limits, st::ImageGenerationLimits{});
  EXPECT_EQ(caps.defaults, quorva::image::presets::active_generation_defaults(home_.paths(), std::nullopt));
  ASSERT_TRUE(caps.extended);
  EXPECT_FALSE(caps.extended->persona_anchor_supported);
  ASSERT_TRUE(caps.extended->scheduler_matrix);
  EXPECT_THAT(caps.extended->scheduler_matrix->flux, ElementsAre("default", "discrete"));
  EXPECT_EQ(caps.extended->scheduler_matrix->other, caps.schedulers);
  EXPECT_THAT(caps.extended->vae_precision_options, ElementsAre("fp16", "fp32"));
  // An absent log line proves nothing right after the call, so a wrongly started background job
  // gets 50 ms to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(logs_.has(kPhotoMakerStart));
  EXPECT_FALSE(logs_.has(kIpAdapterStart));
}

// The log capture keeps adding up across the steps, so the order matters. Flux must start neither
// install, SD 1.5 only the IP-Adapter one, and the PhotoMaker check has to come before the SDXL
// step that triggers it.
TEST_F(Capabilities, TheActiveFamilyStartsItsOwnFaceAnchorInstall) {
  home_.model("flux1-dev.safetensors");
  home_.model("sd15-base.safetensors");
  home_.model("sdxl-base.safetensors");
  // Replaces the unset variable of the fixture for this test only, so that a runner counts as
  // installed.
  ScopedEnv runner("QUORVA_IMAGE_RUNNER", (quorva::testing::standin_dir() / "sd-cli").string());

  auto caps = st::capabilities_for_active_model(image_, home_.paths(), "flux1-dev", &rt_);
  EXPECT_TRUE(caps.engine_available);
  EXPECT_TRUE(caps.runner.installed);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(logs_.has(kPhotoMakerStart));
  EXPECT_FALSE(logs_.has(kIpAdapterStart));

  caps = st::capabilities_for_active_model(image_, home_.paths(), "sd15-base", &rt_);
  EXPECT_TRUE(wait_until([&] { return logs_.has(kIpAdapterStart); }));
  EXPECT_FALSE(logs_.has(kPhotoMakerStart));
  // The IP-Adapter files never count as installed here.
  EXPECT_FALSE(caps.extended->ip_adapter_sd15_installed);

  caps = st::capabilities_for_active_model(image_, home_.paths(), "sdxl-base", &rt_);
  EXPECT_TRUE(wait_until([&] { return logs_.has(kPhotoMakerStart); }));
  EXPECT_FALSE(caps.extended->persona_anchor_supported);  // no weights yet

  // With the weights file in place the next call reports support, so the record is worked out anew
  // from the disk each time.
  ImageHome::put(pm::photomaker_v1_path(), 32);
  caps = st::capabilities_for_active_model(image_, home_.paths(), "sdxl-base", &rt_);
  EXPECT_TRUE(caps.extended->persona_anchor_supported);
}

TEST_F(Capabilities, ActiveLorasAreCleanedToInstalledBoundedDistinctEntries) {
  for (int i = 0; i < 10; ++i) home_.lora(fmt::format("l{}.safetensors", i));
  home_.lora("a.safetensors");
  home_.lora("b.safetensors");
  quorva::config::DesktopSettings settings;
  settings.download_paths = home_.paths();
  // The settings are captured by reference, so the changed LoRA folder further down is seen by the
  // same helper.
  auto clean = [&](std::vector<ImageLoraBinding> in) {
    return st::validate_active_loras(image_, settings, in, &rt_);
  };
  struct Case {
    std::vector<ImageLoraBinding> in;
    std::vector<ImageLoraBinding> out;
  };
  std::vector<ImageLoraBinding> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({fmt::format("l{}", i), 1.0F});
  const std::vector<ImageLoraBinding> first_eight(ten.begin(), ten.begin() + 8);
  // Of two entries with one id the later wins and keeps its own place: a, b, a gives b, a with
  // strength 2. Ten entries are cut to the first eight, strengths are limited to the range -4 to
  // 4, so 9 becomes 4 and -7 becomes -4, and a LoRA that is not installed is dropped.
  for (const auto& c : std::vector<Case>{
           {{{"a", 1.0F}, {"b", 0.5F}, {"a", 2.0F}}, {{"b", 0.5F}, {"a", 2.0F}}},
           {ten, first_eight},
           {{{"a", 9.0F}, {"b", -7.0F}}, {{"a", 4.0F}, {"b", -4.0F}}},
           {{}, {}},
           {{{"gone", 1.0F}, {"a", 0.25F}}, {{"a", 0.25F}}},
       }) {
    EXPECT_EQ(clean(c.in), c.out);
  }
  // An unreadable LoRA folder: everything goes.
  settings.download_paths.lora = home_.home().home() / "no-such-folder";
  EXPECT_TRUE(clean({{"a", 1.0F}}).empty());
}

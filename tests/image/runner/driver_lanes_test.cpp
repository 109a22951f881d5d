// The driver's choice between the resident sd-server and sd-cli, with both stand-ins: the warm lane, the runs
// that must go to sd-cli, and which resident failures fall back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "image/photomaker.hpp"
#include "image/runner.hpp"
#include "image/runner/sd_server_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
namespace runner = quorva::image::runner;
using quorva::image::ImageBackendError;
using quorva::image::state::ImageGenerationRequest;
using quorva::image::state::ImageModelKind;
using quorva::testing::ImageHome;
using quorva::testing::ScopedEnv;
using Kind = ImageBackendError::Kind;

namespace {

class DriverLanes : public quorva::testing::SdServerTest {
 protected:
  void SetUp() override {
    SdServerTest::SetUp();
    cli_record_ = home_.home().home() / "sd-cli-runs.jsonl";
    set_env("QUORVA_IMAGE_RUNNER", (quorva::testing::standin_dir() / "sd-cli").string());
    set_env("QUORVA_SDCLI_RECORD_FILE", cli_record_.string());
  }

  runner::GenerationResult generate(ImageGenerationRequest r, std::string active) {
    runner::GenerationContext c;
    c.settings.download_paths = home_.paths();
    c.runtime = &quorva::testing::sd_server_runtime();
    c.gpu_tools.tool_search_path = tools_.string();
    c.image = image_;
    return quorva::testing::run_io(runner::generate_image_with_progress_for_active_cancellable(
        std::move(r), std::move(active), {}, std::make_shared<std::atomic<bool>>(false), std::move(c)));
  }

  static ImageGenerationRequest request(std::uint32_t steps = 4) {
    ImageGenerationRequest r;
    r.prompt = "a harbour at dawn <lora:../x:1>";
    r.width = r.height = 512;
    r.steps = steps;
    r.seed = 3;
    r.explicit_.width = r.explicit_.height = r.explicit_.steps = true;
    return r;
  }

  std::size_t cli_runs() const {
    std::ifstream in(cli_record_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("\"argv\"") != std::string::npos) ++n;
    return n;
  }

  fs::path cli_record_;
};

}  // namespace

TEST_F(DriverLanes, AWarmServerMakesTheImageWithTheTagFreePrompt) {
  const auto path = model("sd15-res.safetensors");
  ASSERT_TRUE(warm("sd15-res", path));
  const auto result = generate(request(), "sd15-res");
  ASSERT_TRUE(result) << result.error().token();
  EXPECT_TRUE(fs::exists(result->path));
  EXPECT_EQ(cli_runs(), 0u);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("prompt", ""), "a harbour at dawn ");
}

TEST_F(DriverLanes, RunsTheServerCannotServeGoToSdCli) {
  const auto path = model("sdxl-res.safetensors");
  ASSERT_TRUE(warm("sdxl-res", path, ImageModelKind::StableDiffusionXl));

  // More steps than the server would run.
  ASSERT_TRUE(generate(request(101), "sdxl-res"));
  EXPECT_EQ(cli_runs(), 1u);
  EXPECT_TRUE(requests().empty());

  // A face image through PhotoMaker: the server has no field for it.
  ImageHome::put(quorva::image::photomaker::photomaker_v1_path(), 32);
  auto r = request();
  r.face_ref_b64 = quorva::crypto::base64::encode(std::string_view("face"));
  ASSERT_TRUE(generate(r, "sdxl-res"));
  EXPECT_EQ(cli_runs(), 2u);
  EXPECT_TRUE(requests().empty());

  // The same model without a face image is served warm.
  ASSERT_TRUE(generate(request(), "sdxl-res"));
  EXPECT_EQ(cli_runs(), 2u);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(DriverLanes, ResidentFailuresFallBackExceptOutOfMemoryWithCompanions) {
  quorva::testing::LogCapture logs;
  // A dropped connection: the server is gone, sd-cli makes the image.
  const auto crash = model("sd15-crash.safetensors", "behavior=oom_crash");
  ASSERT_TRUE(warm("sd15-crash", crash));
  ASSERT_TRUE(generate(request(), "sd15-crash"));
  EXPECT_EQ(cli_runs(), 1u);
  EXPECT_TRUE(logs.has("resident server unavailable mid-request \u2014 falling back to CLI lane"));

  // An out-of-memory reply for a model without companions falls back too.
  set_env("QUORVA_STANDIN_REPLY_STATUS", "500");
  set_env("QUORVA_STANDIN_REPLY_BODY", R"({"error":"CUDA error: out of memory"})");
  const auto plain = model("sd15-plain.safetensors", "behavior=reply");
  ASSERT_TRUE(warm("sd15-plain", plain));
  ASSERT_TRUE(generate(request(), "sd15-plain"));
  EXPECT_EQ(cli_runs(), 2u);
  EXPECT_TRUE(logs.has("resident server generation errored \u2014 falling back to CLI lane"));

  // With Flux companions it is the answer: no cold sd-cli load is tried.
  home_.model("ae.safetensors");
  home_.model("clip_l.safetensors");
  home_.model("t5xxl_fp16.safetensors");
  const auto flux = model("flux1-dev.safetensors", "behavior=reply");
  ASSERT_TRUE(warm("flux1-dev", flux, ImageModelKind::Flux));
  const fs::path outputs = home_.home().app_data() / "image" / "outputs";
  auto count = [&] { return std::distance(fs::directory_iterator(outputs), fs::directory_iterator()); };
  const auto before = count();
  const auto result = generate(request(), "flux1-dev");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::OutOfMemory);
  EXPECT_EQ(cli_runs(), 2u);
  EXPECT_TRUE(logs.has(
      "resident server OOM on a companion model \u2014 surfacing typed OOM, NOT falling back to CLI"));
  EXPECT_EQ(count(), before);
}

// The resident lane: the txt2img body, and one generation against the warm sd-server stand-in (from
// standin_dir()): the written PNG, LoRAs by file name after the list, reply failures and their
// classes, a dropped connection, a refused one, cancellation, the identity image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "image/asset_path.hpp"
#include "image/runner/sd_server_fixture.hpp"
#include "image/runner/server_lane.hpp"
#include "image/runner/server_supervisor.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
namespace lane = quorva::image::runner::server_lane;
namespace ss = quorva::image::runner::server_supervisor;
using quorva::image::runner::PreparedGeneration;
using quorva::image::photomaker::AnchorBackend;
using quorva::image::state::ImageGenerationProgress;
using quorva::testing::LogCapture;
using quorva::testing::run_io;
using Kind = quorva::image::ImageBackendError::Kind;
using nlohmann::json;

namespace {

// Tests the txt2img lane in two layers: the request body and the client options are checked as
// plain values, and whole generations run against a child process that a warm has started. For a
// generation, warm_and_prepare writes a model file with behaviour markers and warms it, then
// generate blocks on the shared run time and collects the progress reports. What was sent is read
// back from the request log, what came out from the PNG at output(). A generation needs a warm
// before it, except where the refused connection is itself the subject. The fixed values set here
// reappear in the expected JSON.
PreparedGeneration prepared_for(std::string model_id) {
  PreparedGeneration p;
  p.model_id = std::move(model_id);
  p.kind = quorva::image::state::ImageModelKind::StableDiffusion;
  p.prompt = "a lighthouse at dusk";
  p.width = 64;
  p.height = 48;
  p.steps = 4;
  p.cfg_scale = 7.0F;
  p.seed = 42;
  return p;
}

// Compares the text and not a parsed object, because nlohmann::json sorts its keys and would hide
// a change of field order.
TEST(Txt2ImgBody, FieldsInOrderWithTheirOmissions) {
  PreparedGeneration p = prepared_for("m");
  p.negative_prompt = "blurry";
  // Blanks and tabs around a name are trimmed before sending: " euler_a " goes out as "euler_a".
  p.sampler = " euler_a ";
  p.scheduler = "\tkarras ";
  p.cfg_scale = 6.5F;
  p.seed = -3;
  // 0.8F must print as 0.8. Widened to double it would read 0.800000011920929, so the body has to
  // format the value as a float.
  p.loras = {{"ink", 0.8F}, {"paper", 1.0F}};
  EXPECT_EQ(lane::build_txt2img_body(p, std::nullopt).to_json(),
            R"({"prompt":"a lighthouse at dusk","negative_prompt":"blurry","width":64,"height":48,"steps":4,)"
            R"("cfg_scale":6.5,"seed":-3,"sampler_name":"euler_a","scheduler":"karras",)"
            R"("lora":[{"path":"ink","multiplier":0.8},{"path":"paper","multiplier":1.0}]})");

  PreparedGeneration bare = prepared_for("m");
  // JSON has no NaN, so the key stays and its value becomes null. Unset sampler, scheduler and
  // LoRAs lose their keys altogether, while negative_prompt is sent even when empty.
  bare.cfg_scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(lane::build_txt2img_body(bare, std::nullopt).to_json(),
            R"({"prompt":"a lighthouse at dusk","negative_prompt":"","width":64,"height":48,"steps":4,)"
            R"("cfg_scale":null,"seed":42})");
}

TEST(Txt2ImgBody, SamplerAndSchedulerTable) {
  // The two "sent" columns hold what the body must carry; nullopt there means that the field is
  // left out.
  struct Case {
    std::optional<std::string> sampler, scheduler;
    std::optional<std::string> sampler_sent, scheduler_sent;
  };
  // "auto" and "default" stand for no choice, whatever their letter case, and are dropped. The
  // match is on the whole word, so "defaults" goes through as a name.
  const Case cases[] = {
      {" euler_a ", " karras ", "euler_a", "karras"},
      {"", "auto", std::nullopt, std::nullopt},
      {"   ", "AUTO", std::nullopt, std::nullopt},
      {std::nullopt, "Default", std::nullopt, std::nullopt},
      {"euler", "   ", "euler", std::nullopt},
      {"euler", "Karras", "euler", "Karras"},  // letter case is the server's business
      {"euler", "defaults", "euler", "defaults"},
  };
  for (const auto& c : cases) {
    PreparedGeneration p = prepared_for("m");
    p.sampler = c.sampler;
    p.scheduler = c.scheduler;
    const auto body = lane::build_txt2img_body(p, std::nullopt);
    EXPECT_EQ(body.sampler_name, c.sampler_sent) << c.sampler.value_or("<none>");
    EXPECT_EQ(body.scheduler, c.scheduler_sent) << c.scheduler.value_or("<none>");
  }
}

TEST(Txt2ImgBody, IdentityImageOnlyForPhotoMaker) {
  PreparedGeneration p = prepared_for("m");
  // Set for each backend in the loop, so its absence from the body can only come from the choice
  // of backend.
  p.pm_style_strength = 20;
  for (auto backend : {AnchorBackend::FluxKontextRef, AnchorBackend::IpAdapterFaceSd15, AnchorBackend::None}) {
    p.anchor_backend = backend;
    const auto body = lane::build_txt2img_body(p, std::string("aWQ="));
    EXPECT_FALSE(body.pm_id_images);
    EXPECT_EQ(body.to_json().find("pm_"), std::string::npos);
  }
  p.anchor_backend = AnchorBackend::PhotoMakerV1;
  auto text = lane::build_txt2img_body(p, std::string("aWQ=")).to_json();
  // The closing brace belongs to the expected text: it pins both fields to the end of the object,
  // after the ones shared with other backends.
  EXPECT_NE(text.find(R"("pm_id_images":["aWQ="],"pm_style_strength":20})"), std::string::npos) << text;
  // Without an identity image there is nothing to weigh.
  text = lane::build_txt2img_body(p, std::nullopt).to_json();
  EXPECT_EQ(text.find("pm_"), std::string::npos);
}

TEST(Txt2ImgBody, ClientHasTheLaneLimitsAndNoProxy) {
  // Takes default Endpoints and not the fixture's, whose waits are shortened, so these are the
  // limits that hold when nothing is configured.
  const auto options = lane::build_client(quorva::image::Endpoints{});
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(2));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(600));
  EXPECT_FALSE(options.environment_proxy);
  EXPECT_TRUE(options.allow_loopback_http);
  // 64ULL << 20 is 67,108,864 bytes, or 64 MiB.
  EXPECT_EQ(options.max_body_bytes, 64ULL << 20);
}

class ServerLaneTest : public quorva::testing::SdServerTest {
 protected:
  // The file's stem returns as the image id: "0123abcd.png" gives the id "0123abcd". Tests that
  // generate twice pass a second id to keep the outputs apart.
  fs::path output(const std::string& id = "0123abcd") const {
    return quorva::image::asset_path::image_outputs_dir() / (id + ".png");
  }

  // Blocks the test thread until the coroutine has ended, so a test that must act during the
  // generation spawns the lane itself. The argument is taken by value, which lets a test send the
  // same prepared generation again.
  lane::ServerLaneResult generate(PreparedGeneration p, std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                                  std::optional<fs::path> run_dir = std::nullopt) {
    return run_io(lane::generate_via_server(image_, std::move(p), home_.paths(), std::move(run_dir),
                                            std::move(cancel), [this](const ImageGenerationProgress& r) {
                                              std::lock_guard lk(progress_mutex_);
                                              progress_.push_back(r);
                                            }));
  }

  // The id "sd15" given to the warm must equal the model_id in the result, as the warm check
  // compares ids exactly.
  PreparedGeneration warm_and_prepare(const std::string& markers = "") {
    const auto path = model("sd15.safetensors", markers);
    // ASSERT_TRUE needs a function returning void. A failed warm is therefore recorded here, but
    // the test runs on.
    EXPECT_TRUE(warm("sd15", path));
    PreparedGeneration p = prepared_for("sd15");
    p.output_path = output();
    return p;
  }

  // Reports are pushed on a run time thread while the vector belongs to the test's thread.
  std::mutex progress_mutex_;
  std::vector<ImageGenerationProgress> progress_;
};

TEST_F(ServerLaneTest, WritesTheImageAndReportsStartAndDone) {
  LogCapture logs;
  auto p = warm_and_prepare();
  auto image = generate(p);
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
  // good result.
  ASSERT_TRUE(image) << image.error().error->token();
  EXPECT_EQ(image->id, "0123abcd");
  EXPECT_EQ(image->mime_type, "image/png");
  EXPECT_EQ(image->path, output());
  const std::string png = quorva::testing::read_file(output());
  // The eight bytes of the PNG signature.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_NE(png.find("parameters"), std::string::npos);

  // Just two reports: the reply arrives in one piece, so no step between 0 and 4 is announced.
  ASSERT_EQ(progress_.size(), 2U);
  EXPECT_EQ(progress_[0], (ImageGenerationProgress{.stage = "starting", .total_steps = 4, .percent = 0}));
  EXPECT_EQ(progress_[1], (ImageGenerationProgress{
                              .stage = "done", .step = 4, .total_steps = 4, .eta_seconds = 0.0F, .percent = 100}));
  EXPECT_EQ(logs.field_of("image generation timing (resident server)", "lane"), "server");
  // The log carries the length of the id, not the id itself: "sd15" has 4 characters.
  EXPECT_EQ(logs.field_of("image generation timing (resident server)", "model_id_len"), "4");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["prompt"], "a lighthouse at dusk");
  EXPECT_EQ(sent[0]["negative_prompt"], "");
  EXPECT_FALSE(sent[0].contains("lora"));
}

TEST_F(ServerLaneTest, LorasGoByTheirFileNameAfterTheListIsRead) {
  // A LoRA installed after the server started: the server knows it only once its list is asked for.
  auto p = warm_and_prepare();
  home_.lora("ink-style.safetensors");
  home_.lora("paper.pt");
  // Names come without an extension and are matched to the installed files: "paper" becomes
  // paper.pt, "ink-style" becomes ink-style.safetensors. The order of the request is kept, which
  // is why it differs here from the order of installation.
  p.loras = {{"paper", 0.5F}, {"ink-style", 0.8F}};
  auto image = generate(p);
  ASSERT_TRUE(image) << image.error().error->token();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["lora"], json::parse(R"([{"path":"paper.pt","multiplier":0.5},
                                              {"path":"ink-style.safetensors","multiplier":0.8}])"));
}

TEST_F(ServerLaneTest, StepsPastTheServerLimitAreClampedThere) {
  auto p = warm_and_prepare();
  p.steps = 150;
  ASSERT_TRUE(generate(p));
  ASSERT_EQ(requests().size(), 1U);
  // The lane passes 150 on untouched. The cut to 100 shows only in steps_used, which the server
  // side logs.
  EXPECT_EQ(requests()[0]["steps"], 150);
  EXPECT_EQ(requests()[0]["steps_used"], 100);
}

TEST_F(ServerLaneTest, ReplyFailuresAndTheirClasses) {
  const std::string png_b64 = quorva::crypto::base64::encode(std::string_view("\x89PNG fake"));
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string log;  // empty: no warning of the lane
  };
  // The status decides first. On a 500 the out-of-memory words are found regardless of letter
  // case, but the same words on a 404 count for nothing. With a 200 the body must pass in turn as
  // JSON, as a list holding a string, and as base64: "iVBORw" fails the last, having six
  // characters and no padding.
  const std::vector<Case> cases = {
      {500, R"({"error":"CUDA error: Out Of Memory"})", Kind::OutOfMemory, "sd-server txt2img non-success status"},
      {500, R"({"error":"generate_image returned no results"})", Kind::GenerationFailed,
       "sd-server txt2img non-success status"},
      {404, "out of memory", Kind::GenerationFailed, "sd-server txt2img non-success status"},
      {400, R"({"error":"invalid lora path: x"})", Kind::GenerationFailed, "sd-server txt2img non-success status"},
      {200, "not json", Kind::GenerationFailed, "sd-server txt2img returned a non-JSON / malformed body"},
      {200, R"({"images":[]})", Kind::GenerationFailed, "sd-server txt2img reply carried no images[]"},
      {200, R"({"images":[5]})", Kind::GenerationFailed, "sd-server txt2img reply carried no images[]"},
      {200, R"({"info":""})", Kind::GenerationFailed, "sd-server txt2img reply carried no images[]"},
      {200, R"({"images":["@@@@"]})", Kind::GenerationFailed, "sd-server txt2img image was not valid base64"},
      {200, R"({"images":["iVBORw"]})", Kind::GenerationFailed, "sd-server txt2img image was not valid base64"},
      {200, R"({"images":[""]})", Kind::GenerationFailed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // A child gets its environment when it is started, so both variables must be set before the
    // warm.
    set_env("QUORVA_STANDIN_REPLY_STATUS", std::to_string(c.status));
    set_env("QUORVA_STANDIN_REPLY_BODY", c.body);
    auto p = warm_and_prepare("behavior=reply");
    // Capturing begins after the warm, so the records looked at below come from the generation.
    LogCapture logs;
    auto result = generate(p);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().error);
    EXPECT_EQ(result.error().error->kind(), c.kind);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(c.log));
    }
    // A bad reply is still a reply: it must not be taken for a lost server.
    EXPECT_FALSE(logs.has("sd-server txt2img transport error — treating as server-down"));
    EXPECT_FALSE(fs::exists(output()));
    if (c.status != 200) {
      EXPECT_EQ(logs.field_of("sd-server txt2img non-success status", "oom"),
                c.kind == Kind::OutOfMemory ? "true" : "false");
    }
    // Without this the next warm of "sd15" would take the same-model shortcut and keep the child
    // that gives this case's reply.
    run_io(ss::teardown(image_));
  }
}

TEST_F(ServerLaneTest, OnlyTheFirstOfSeveralImagesIsWritten) {
  set_env("QUORVA_STANDIN_IMAGES", "2");
  auto p = warm_and_prepare();
  ASSERT_TRUE(generate(p));
  const std::string png = quorva::testing::read_file(output());
  // A PNG ends with the IEND chunk, whose type is followed by a four-byte checksum, so the type
  // starts eight bytes before the end. Even one extra byte would shift it.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND") << "the second image carries one byte more";
}

TEST_F(ServerLaneTest, TheRealServersOutOfMemoryReplyIsAPlainFailure) {
  auto p = warm_and_prepare("behavior=oom");
  auto result = generate(p);
  ASSERT_FALSE(result);
  // The class follows from the reply and not from the cause behind it, so lack of memory alone
  // does not give OutOfMemory.
  EXPECT_EQ(result.error().error->kind(), Kind::GenerationFailed);
}

TEST_F(ServerLaneTest, ACrashMidRequestIsUnavailableAndClearsTheDeadServer) {
  LogCapture logs;
  // The crashing server's exit ends the grace at once; a loaded machine may take longer than the product's
  // second to deliver it after the dropped connection.
  image_->endpoints.image_server_exit_grace = std::chrono::seconds(30);
  auto p = warm_and_prepare("behavior=oom_crash");
  auto result = generate(p);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().unavailable());
  EXPECT_TRUE(logs.has("sd-server txt2img transport error — treating as server-down"));
  // The connection stood and then dropped. The refused connection in the next test gives "true"
  // for the same field.
  EXPECT_EQ(logs.field_of("sd-server txt2img transport error — treating as server-down", "is_connect"), "false");
  EXPECT_TRUE(logs.has("resident image server exited unexpectedly — clearing slot"));
  // The slot is already empty when the generation returns; no separate reap is needed.
  EXPECT_FALSE(run_io(ss::is_warm_for(image_, "sd15")));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(ServerLaneTest, ARefusedConnectionIsUnavailable) {
  LogCapture logs;
  // Uses prepared_for without a warm, so nothing listens on the reserved port.
  PreparedGeneration p = prepared_for("sd15");
  p.output_path = output();
  auto result = generate(p);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().unavailable());
  EXPECT_EQ(logs.field_of("sd-server txt2img transport error — treating as server-down", "is_connect"), "true");
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(ServerLaneTest, CancelBeforeSendingAndDuringTheGeneration) {
  auto p = warm_and_prepare("step_ms=100");
  // Raised before the call: the lane has to look at the flag before it sends.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto result = generate(p, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error->kind(), Kind::Cancelled);
  EXPECT_TRUE(requests().empty()) << "nothing was sent";

  cancel->store(false);
  // Spawned directly, because generate would block this thread and leave nobody to raise the flag.
  auto pending = boost::asio::co_spawn(
      quorva::testing::sd_server_runtime().executor(),
      lane::generate_via_server(image_, p, home_.paths(), std::nullopt, cancel, nullptr),
      boost::asio::use_future);
  // Waits until the request has been logged. Raised sooner, the flag could stop the call before
  // sending and merely repeat the first half.
  ASSERT_TRUE(quorva::testing::eventually([&] { return !requests().empty(); }));
  cancel->store(true);
  result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error->kind(), Kind::Cancelled);
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(ServerLaneTest, AGenerationDroppedWhileTheServerWorksWritesNothing) {
  // The caller's time limit drops the call: the exchange ends and no image appears, even once the server
  // finishes.
  auto p = warm_and_prepare("step_ms=250");
  // The coroutine refers to the closure's captures, so the closure must outlive it. It does: it is
  // a named local, and run_io returns only after the coroutine has ended.
  auto dropped = [&]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    // operator|| ends with whichever side finishes first and cancels the other; index 1 is the
    // timer. Four steps of 250 ms take about 1,000 ms, well past the 400 ms limit.
    auto first =
        co_await (lane::generate_via_server(image_, p, home_.paths(), std::nullopt, nullptr, nullptr) ||
                  limit.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(run_io(dropped()));
  // The server takes one generation at a time, so the next one ends after the dropped one did.
  auto next = p;
  // A path of its own, so a late write by the dropped generation would show up under the first
  // name.
  next.output_path = output("fedcba98");
  ASSERT_TRUE(generate(next));
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(fs::exists(output("fedcba98")));
}

TEST_F(ServerLaneTest, PhotoMakerSendsTheRunsReferenceImageWhenItIsThere) {
  auto p = warm_and_prepare();
  p.anchor_backend = AnchorBackend::PhotoMakerV1;
  p.pm_style_strength = 20;
  const fs::path run = home_.home().home() / "run";
  fs::create_directories(run);

  // The reference vanished: sent all the same, without the identity image.
  ASSERT_TRUE(generate(p, nullptr, run));
  ASSERT_EQ(requests().size(), 1U);
  EXPECT_FALSE(requests()[0].contains("pm_id_images"));

  // The lane looks for ref.png in the run's folder at each generation. It encodes the bytes as
  // they are, so the content need not be an image.
  quorva::testing::write_file(run / "ref.png", "face-bytes");
  ASSERT_TRUE(generate(p, nullptr, run));
  ASSERT_EQ(requests().size(), 2U);
  EXPECT_EQ(requests()[1]["pm_id_images"], json::array({quorva::crypto::base64::encode(std::string_view("face-bytes"))}));
  EXPECT_EQ(requests()[1]["pm_style_strength"], 20);
}

TEST_F(ServerLaneTest, AnAnswerPastTheCapIsMalformedAndAnUnwritableOutputIsIo) {
  auto p = warm_and_prepare();
  auto& ep = image_->endpoints;
  // Changed after the warm and still effective, because the cap is read for each generation. The
  // encoded PNG is longer than 1,024 bytes.
  ep.image_server_max_body_bytes = 1024;
  LogCapture logs;
  auto result = generate(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error->kind(), Kind::GenerationFailed);
  EXPECT_TRUE(logs.has("sd-server txt2img returned a non-JSON / malformed body"));

  // Puts the cap back, so the second failure can only come from writing the file.
  ep.image_server_max_body_bytes = 64ULL << 20;
  const fs::path blocker = home_.home().home() / "blocker";
  quorva::testing::write_file(blocker, "");
  // A regular file stands where a folder is needed, so the write fails whatever rights the test
  // runs with.
  p.output_path = blocker / "out.png";
  result = generate(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error->kind(), Kind::Io);
}

}  // namespace

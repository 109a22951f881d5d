// The generation driver, the one-shot lane and the entry, against the sd-cli stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "image/context.hpp"
#include "image/image_test_home.hpp"
#include "image/photomaker.hpp"
#include "image/runner.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/sidecar.hpp"
#include "runtime/io_runtime.hpp"
#include "support/gpu_tools.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace runner = quorva::image::runner;
using quorva::image::ImageBackendError;
using quorva::image::state::GeneratedImage;
using quorva::image::state::ImageGenerationProgress;
using quorva::image::state::ImageGenerationRequest;
using quorva::testing::ImageHome;
using quorva::testing::ScopedEnv;
using Kind = ImageBackendError::Kind;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Signal 0 delivers nothing and only checks whether the process exists. A child that was killed
// but not yet reaped still exists, so a false result shows that the runner was reaped as well.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Collects the argument after each occurrence of the flag, so a check with one expected element
// also proves that the flag was passed exactly once. Writing the bound as i + 1 < size avoids
// underflow on an empty list and skips a flag that ends the list without a value.
std::vector<std::string> value_after(const std::vector<std::string>& args, std::string_view flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) out.push_back(args[i + 1]);
  return out;
}

// Each test places fake model files in a private home, sends a request through entry() or inner(),
// and then judges the result by the returned value, the recorded progress, the captured log and
// the command lines read back by runs().
class Generation : public ::testing::Test {
 protected:
  // These limits are wide enough that an ordinary run does not reach them, while the 100 ms tick
  // keeps cancellation quick. They go into image_, which context() hands to each run.
  void SetUp() override {
    auto& e = image_->endpoints;
    e.runner_load_watchdog = 20s;
    e.runner_overall_watchdog = 60s;
    e.runner_tick = 100ms;
    e.runner_kill_wait = 3s;
  }

  // Changes only the two watchdog limits; the tick and the kill wait stay as SetUp left them. Call
  // it before the run it is meant for.
  void set_waits(std::chrono::milliseconds load, std::chrono::milliseconds overall) {
    image_->endpoints.runner_load_watchdog = load;
    image_->endpoints.runner_overall_watchdog = overall;
  }

  // A model whose head carries the stand-in's markers ("behavior=oom", "step_ms=200").
  fs::path model(std::string_view file, std::vector<std::string> markers = {}) {
    // For example, "behavior=oom" becomes the line "quorva.sdcli.behavior=oom". The markers come
    // first and 64 zero bytes follow, so without markers the file is just those zeros.
    std::string head;
    for (const auto& m : markers) head += "quorva.sdcli." + m + "\n";
    const fs::path path = home_.models() / file;
    fs::create_directories(path.parent_path());
    quorva::testing::write_file(path, head + std::string(64, '\0'));
    return path;
  }

  // Built anew for each run, so a test can change settings_ and the next run sees it. The download
  // paths are overwritten with the test home's, whatever settings_ holds.
  runner::GenerationContext context() {
    runner::GenerationContext c;
    c.settings = settings_;
    c.settings.download_paths = home_.paths();
    c.runtime = &rt_;
    c.gpu_tools = gpu_.endpoints();
    c.image = image_;
    return c;
  }

  // Width, height and steps are marked as the caller's own choice, so a model's saved defaults
  // must leave them alone. The fixed seed gives the command line a value that can be checked.
  static ImageGenerationRequest request(std::string prompt = "a red fox") {
    ImageGenerationRequest r;
    r.prompt = std::move(prompt);
    r.width = 512;
    r.height = 512;
    r.steps = 4;
    r.seed = 7;
    r.explicit_.width = r.explicit_.height = r.explicit_.steps = true;
    return r;
  }

  // The callback may run on a runtime thread while the test thread reads, hence the lock. It
  // captures the fixture by pointer and so must not outlive it.
  runner::ProgressCallback recorder() {
    return [this](const ImageGenerationProgress& p) {
      std::lock_guard lock(mutex_);
      progress_.push_back(p);
    };
  }
  // Returns a copy made under the lock, so the caller can iterate over it while events still
  // arrive.
  std::vector<ImageGenerationProgress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  // Runs the public entry on rt_ and blocks the test thread until it finishes; get() also rethrows
  // an exception from the coroutine. The default cancel flag is created afresh on each call, so
  // one run's cancellation cannot leak into the next. A caller that passes its own progress
  // callback replaces the recorder, and progress_ then gets nothing from that run.
  runner::GenerationResult entry(ImageGenerationRequest r, std::optional<std::string> active,
                                 runner::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false),
                                 runner::ProgressCallback progress = {}) {
    if (!progress) progress = recorder();
    return asio::co_spawn(rt_.executor(),
                          runner::generate_image_with_progress_for_active_cancellable(
                              std::move(r), std::move(active), std::move(progress), std::move(cancel), context()),
                          asio::use_future)
        .get();
  }

  // Calls the runner object directly instead of the public entry. The context is first stored in
  // context_, which outlives the coroutine, so it stays valid even if the callee holds it by
  // reference.
  runner::GenerationResult inner(ImageGenerationRequest r, std::optional<std::string> active,
                                 runner::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    return asio::co_spawn(rt_.executor(),
                          sd_cli_.generate_inner(std::move(r), recorder(), std::move(active), std::move(cancel),
                                                 false, context_ = context()),
                          asio::use_future)
        .get();
  }

  // Every run of the stand-in: argv, env, pid and the LoRA files it loaded.
  struct Run {
    std::vector<std::string> argv;
    std::string ld_library_path;
    int pid = 0;
    std::vector<std::string> loras;
  };
  // Reads one JSON object per line. A line with "argv" opens a new run, and a following "lora"
  // line belongs to the latest run, which works because the tests start runs one after another.
  // The file is never emptied, so counts add up over a whole test; if it does not exist yet, the
  // result is empty, meaning that nothing ran.
  std::vector<Run> runs() const {
    std::vector<Run> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      const auto j = json::parse(line);
      if (j.contains("argv")) {
        Run r;
        r.argv = j["argv"].get<std::vector<std::string>>();
        r.ld_library_path = j["env"].value("LD_LIBRARY_PATH", "");
        r.pid = j["pid"].get<int>();
        out.push_back(std::move(r));
      } else if (j.contains("lora") && !out.empty()) {
        out.back().loras.push_back(j["lora"].get<std::string>());
      }
    }
    return out;
  }

  // With the error_code overload a missing folder yields an empty list instead of an exception, so
  // "no output" also holds before the folder was ever created.
  std::vector<fs::path> outputs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.home().app_data() / "image" / "outputs", ec))
      out.push_back(e.path());
    return out;
  }

  // Members are built in the order of declaration: the record path needs home_, the environment
  // entries need both paths, and sd_cli_ needs standin_. Keep that order when adding fields.
  ImageHome home_;
  fs::path record_ = home_.home().home() / "sd-cli-runs.jsonl";
  fs::path standin_ = quorva::testing::standin_dir() / "sd-cli";
  ScopedEnv runner_env_{"QUORVA_IMAGE_RUNNER", standin_.string()};
  // Cleared so that a value from the outer environment cannot bring a server into these tests; the
  // warming test sets its own.
  ScopedEnv server_env_{"QUORVA_IMAGE_SERVER", std::nullopt};
  ScopedEnv record_env_{"QUORVA_SDCLI_RECORD_FILE", record_.string()};
  ScopedEnv behavior_env_{"QUORVA_SDCLI_BEHAVIOR", std::nullopt};
  ScopedEnv load_env_{"QUORVA_SDCLI_LOAD_MS", std::nullopt};
  ScopedEnv step_env_{"QUORVA_SDCLI_STEP_MS", std::nullopt};
  quorva::config::DesktopSettings settings_;
  quorva::testing::GpuToolDir gpu_;
  quorva::testing::LogCapture logs_;
  runner::StableDiffusionCppRunner sd_cli_{standin_};
  runner::GenerationContext context_;
  quorva::image::ImageHandle image_ = quorva::image::make_context();
  std::mutex mutex_;
  std::vector<ImageGenerationProgress> progress_;
  // Declared last and therefore destroyed first, before the mutex, progress list and contexts that
  // work on its threads may still use.
  quorva::runtime::IoRuntime rt_{2};
};

}  // namespace

TEST_F(Generation, AGoodRunWritesARealPngAndReportsItsProgress) {
  model("sd15-good.safetensors");
  const auto result = entry(request(), "sd15-good");
  ASSERT_TRUE(result) << result.error().token();
  EXPECT_EQ(result->mime_type, "image/png");
  EXPECT_EQ(result->path, home_.home().app_data() / "image" / "outputs" / (result->id + ".png"));
  EXPECT_EQ(result->id.size(), 32u);
  const std::string png = quorva::testing::read_file(result->path);
  ASSERT_GT(png.size(), 8u);
  // This is the eight-byte PNG signature. The explicit length makes the comparison cover exactly
  // those bytes.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // In a PNG text chunk the keyword directly follows the chunk type, so "tEXt" and "parameters"
  // appear as one unbroken string.
  EXPECT_THAT(png, HasSubstr("tEXtparameters"));

  const auto seen = progress();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (ImageGenerationProgress{"starting", std::nullopt, 4, std::nullopt, 0}));
  EXPECT_EQ(seen.back(), (ImageGenerationProgress{"done", 4, 4, 0.0F, 100}));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& p) { return p.stage == "sampling"; }));

  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(value_after(all[0].argv, "-m"), ::testing::ElementsAre((home_.models() / "sd15-good.safetensors").string()));
  EXPECT_THAT(value_after(all[0].argv, "--seed"), ::testing::ElementsAre("7"));
  // Only the first entry of the search path is compared: the runner's own folder must come before
  // inherited ones, so that the libraries beside it are found first. Without a colon, find returns
  // npos and substr takes the whole value.
  EXPECT_EQ(all[0].ld_library_path.substr(0, all[0].ld_library_path.find(':')),
            fs::weakly_canonical(standin_.parent_path()).string());
  EXPECT_TRUE(logs_.has("image generation parameters resolved"));
}

// The class cannot follow from the exit code alone: three cases log exit code 1, yet they map to
// OutOfMemory, GpuBusy and GenerationFailed.
TEST_F(Generation, EachRunnerFailureHasItsClassAndLeavesNoPng) {
  struct Case {
    std::string behavior;
    Kind kind;
    bool exit_code_logged;
  };
  for (const auto& c : {Case{"oom", Kind::OutOfMemory, true}, Case{"oom_segv", Kind::GenerationFailed, false},
                        Case{"assert", Kind::RunnerSubprocessFailed, false}, Case{"gpu_busy", Kind::GpuBusy, true},
                        Case{"file_exit1", Kind::GenerationFailed, true},
                        Case{"exit0_no_file", Kind::GenerationFailed, false}}) {
    // field_of and count would otherwise also find lines from the previous case.
    logs_.clear();
    const std::string id = "sd15-" + c.behavior;
    model(id + ".safetensors", {"behavior=" + c.behavior});
    const auto result = entry(request(), id);
    ASSERT_FALSE(result) << c.behavior;
    EXPECT_EQ(result.error().kind(), c.kind) << c.behavior;
    EXPECT_TRUE(outputs().empty()) << c.behavior;
    // A clean exit without an image takes another path with its own log line, so the checks on
    // exit code and stderr below do not apply to it.
    if (c.behavior == "exit0_no_file") {
      EXPECT_TRUE(logs_.has("image generation subprocess returned 0 but output file is missing"));
      continue;
    }
    const auto exit_code = logs_.field_of("image generation subprocess exited non-success", "exit_code");
    EXPECT_EQ(exit_code.has_value(), c.exit_code_logged) << c.behavior;
    if (c.exit_code_logged) {
      EXPECT_EQ(*exit_code, "1") << c.behavior;
    }
    EXPECT_GT(logs_.count("image runner stderr"), 0u) << c.behavior;
  }
}

TEST_F(Generation, TheRunnersOwnRefusalsAreGenerationFailures) {
  // A missing model file and a scheduler the runner does not know (it compares names exactly).
  model("sd15-x.safetensors");
  // The plan is filled in by hand because the public entry refuses a model that is not installed
  // with ModelNotFound, and the runner would never start.
  runner::OneShotPlan plan;
  plan.model = {"gone", home_.models() / "gone.safetensors", std::nullopt,
                quorva::image::state::ImageModelKind::StableDiffusion};
  plan.request = request();
  plan.prompt = "a fox";
  plan.output_id = "00000000000000000000000000000001";
  plan.output_path = home_.home().app_data() / "image" / "outputs" / (plan.output_id + ".png");
  // Takes the plan by value, so each run consumes a copy and the test can go on editing the
  // original. The null cancel flag covers a run that nobody can cancel.
  auto run_plan = [&](runner::OneShotPlan p) {
    return asio::co_spawn(rt_.executor(),
                          sd_cli_.generate_one_shot(std::move(p), std::nullopt, recorder(), nullptr,
                                                    home_.paths(), image_->endpoints),
                          asio::use_future)
        .get();
  };
  auto result = run_plan(plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::GenerationFailed);

  plan.model.path = home_.models() / "sd15-x.safetensors";
  plan.request.scheduler = "Karras";
  result = run_plan(plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::GenerationFailed);
  plan.request.scheduler = "karras";
  EXPECT_TRUE(run_plan(plan));

  // Built without a program path, this runner refuses the same plan that has just succeeded, which
  // isolates the missing program as the cause.
  runner::StableDiffusionCppRunner server_only;
  result = asio::co_spawn(rt_.executor(),
                          server_only.generate_one_shot(plan, std::nullopt, recorder(), nullptr,
                                                        home_.paths(), image_->endpoints),
                          asio::use_future)
               .get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::EngineUnavailable);
}

TEST_F(Generation, TheWatchdogKillsASilentLoadAndAnEndlessRun) {
  // The load limit is far below the overall one, so only the load phase can fire here.
  set_waits(400ms, 30s);
  model("sd15-hang.safetensors", {"behavior=hang"});
  auto result = entry(request(), "sd15-hang");
  ASSERT_FALSE(result);
  // A stall is reported as OutOfMemory, the same class as an explicit memory failure.
  EXPECT_EQ(result.error().kind(), Kind::OutOfMemory);
  const char* kFired = "image generation watchdog fired \u2014 sd-cli stalled; killing + reaping child";
  EXPECT_EQ(logs_.field_of(kFired, "phase"), "load");
  EXPECT_EQ(logs_.field_of(kFired, "saw_progress"), "false");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_FALSE(alive(runs()[0].pid));

  // Its load lines are progress: only the overall limit stops it.
  logs_.clear();
  set_waits(400ms, 1200ms);
  model("sd15-silent.safetensors", {"behavior=silent_after_load"});
  result = entry(request(), "sd15-silent");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::OutOfMemory);
  EXPECT_EQ(logs_.field_of(kFired, "phase"), "overall");
  EXPECT_EQ(logs_.field_of(kFired, "saw_progress"), "true");
  // The limit is 1200 ms and the log holds whole seconds, so firing at about 1.2 s gives "1".
  EXPECT_EQ(logs_.field_of(kFired, "elapsed_s"), "1");
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_FALSE(alive(runs()[1].pid));
  EXPECT_TRUE(outputs().empty());
}

TEST_F(Generation, ACancelDuringSamplingEndsWithinATick) {
  model("sd15-slow.safetensors", {"step_ms=400"});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point cancelled_at{};
  std::mutex m;
  auto r = request();
  // Forty steps of 400 ms would take 16 s, so ending within a second can only come from the
  // cancellation.
  r.steps = 40;
  const auto result = entry(r, "sd15-slow", cancel, [&](const ImageGenerationProgress& p) {
    // Testing the flag first means that only the first sampling event sets the time stamp; later
    // events cannot move it and make the measured delay look shorter.
    if (p.stage == "sampling" && !cancel->load()) {
      std::lock_guard lock(m);
      cancelled_at = std::chrono::steady_clock::now();
      cancel->store(true);
    }
  });
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Cancelled);
  // One second leaves room for the 100 ms tick plus killing and reaping the child.
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(logs_.has("image generation cancelled \u2014 sd-cli child killed + reaped"));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_FALSE(alive(runs()[0].pid));
  EXPECT_TRUE(outputs().empty());

  // Set before the start: nothing runs.
  cancel->store(true);
  const auto early = entry(request(), "sd15-slow", cancel);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), Kind::Cancelled);
  // The count is still the one from the first run, so the second request ended before a process
  // was started.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Generation, DroppingTheEntryKillsTheRunnerAndWipesAPartialOutput) {
  using namespace asio::experimental::awaitable_operators;
  model("sd15-stuck.safetensors", {"behavior=hang"});
  // The coroutine reaches the fixture through the lambda's capture, so the lambda object must stay
  // alive until done.get() has returned.
  auto limited = [this]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 1500ms);
    // The || operator cancels the side that loses and waits for it to end. The timer wins at 1500
    // ms, so the entry is stopped by coroutine cancellation, not by its cancel flag, which stays
    // false.
    auto raced = co_await (runner::generate_image_with_progress_for_active_cancellable(
                               request(), "sd15-stuck", recorder(), std::make_shared<std::atomic<bool>>(false),
                               context()) ||
                           limit.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  };
  auto done = asio::co_spawn(rt_.executor(), limited(), asio::use_future);
  // While it hangs, a partly written image appears at its output path.
  std::optional<Run> run;
  // Polls for at most about one second, which leaves time to plant the file before the 1500 ms
  // limit ends the run.
  for (int i = 0; i < 100 && !run; ++i) {
    std::this_thread::sleep_for(10ms);
    if (auto all = runs(); !all.empty()) run = all[0];
  }
  ASSERT_TRUE(run);
  const fs::path output = value_after(run->argv, "-o").at(0);
  quorva::testing::write_file(output, "partial png");
  // True means that the timer won. Both sides have ended by now, so the file and the process can
  // be checked without further waiting.
  ASSERT_TRUE(done.get());
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(alive(run->pid));
}

TEST_F(Generation, AnAssertionWithAFaceAnchorIsRetriedOnceWithoutIt) {
  ImageHome::put(quorva::image::photomaker::photomaker_v1_path(), 32);
  const std::string face = quorva::crypto::base64::encode(std::string_view("\x89PNG face"));
  auto face_request = [&] {
    auto r = request("a portrait");
    r.face_ref_b64 = face;
    return r;
  };

  model("sdxl-anchor-fails.safetensors", {"behavior=assert_with_anchor"});
  auto result = entry(face_request(), "sdxl-anchor-fails");
  ASSERT_TRUE(result) << result.error().token();
  auto all = runs();
  // One run with the anchor and one without: the failed first attempt still counts as a run.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(value_after(all[0].argv, "--photo-maker").empty());
  EXPECT_TRUE(value_after(all[1].argv, "--photo-maker").empty());
  EXPECT_TRUE(logs_.has(
      "face-anchored generation aborted on a subprocess assert; retrying WITHOUT the face anchor (graceful degrade)"));

  // An assertion on the retry too is final: no third run.
  model("sdxl-always-fails.safetensors", {"behavior=assert"});
  result = entry(face_request(), "sdxl-always-fails");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::RunnerSubprocessFailed);
  // Two earlier runs plus the anchored attempt and its single retry make four.
  EXPECT_EQ(runs().size(), 4u);

  // Without a face image, or with one on a model without an anchor route: no retry.
  result = entry(request(), "sdxl-always-fails");
  EXPECT_EQ(result.error().kind(), Kind::RunnerSubprocessFailed);
  // Only one more run than before, since there was no anchor to take away.
  EXPECT_EQ(runs().size(), 5u);
  model("sd15-fails.safetensors", {"behavior=assert"});
  result = entry(face_request(), "sd15-fails");
  EXPECT_EQ(result.error().kind(), Kind::RunnerSubprocessFailed);
  EXPECT_EQ(runs().size(), 6u);
  // is_empty throws on a missing path, so this shows both that the folder exists and that no run
  // left its face images behind, failed runs included.
  EXPECT_TRUE(fs::is_empty(quorva::image::photomaker::photomaker_runs_dir()));
}

TEST_F(Generation, PhotoMakerRunsClampTheirSizeSetTheirStrengthAndNeedTheTrigger) {
  ImageHome::put(quorva::image::photomaker::photomaker_v1_path(), 32);
  model("sdxl-base.safetensors");
  auto r = request("a portrait of a man");
  // The longer side is scaled to 1024 and the other follows: 832 * 1024 / 1216 is about 700.6, and
  // the expected 704 is a multiple of 64.
  r.width = 1216;
  r.height = 832;
  r.face_ref_b64 = quorva::crypto::base64::encode(std::string_view("face"));
  r.face_anchor_weight = 0.3F;
  ASSERT_TRUE(entry(r, "sdxl-base"));
  auto run = runs().back();
  EXPECT_THAT(value_after(run.argv, "--width"), ::testing::ElementsAre("1024"));
  EXPECT_THAT(value_after(run.argv, "--height"), ::testing::ElementsAre("704"));
  // A higher anchor weight means a lower style strength: 0.3 gives 100 * (1 - 0.3) = 70. The cases
  // below show the ends, where 1.0 gives 10 instead of 0 and 0.0 gives 90 instead of 100.
  EXPECT_THAT(value_after(run.argv, "--pm-style-strength"), ::testing::ElementsAre("70"));
  // The request's prompt does not contain the trigger word, so it must have been added on the way
  // to the runner.
  EXPECT_THAT(value_after(run.argv, "-p").at(0), HasSubstr("img"));
  EXPECT_TRUE(logs_.has("photomaker resolution clamped to the 1024 training band"));
  const fs::path run_dir = value_after(run.argv, "--pm-id-images-dir").at(0);
  // The folder with the decoded face image lasts only as long as the run.
  EXPECT_FALSE(fs::exists(run_dir));

  struct Strength {
    std::optional<float> weight;
    std::optional<std::uint32_t> pm;
    std::string expected;
  };
  // The last two cases leave the weight open: an explicit strength of 250 is capped at 100, and
  // with neither value set the result is 15.
  for (const auto& s : {Strength{1.0F, {}, "10"}, Strength{0.0F, {}, "90"}, Strength{{}, 250, "100"},
                        Strength{{}, {}, "15"}}) {
    r.face_anchor_weight = s.weight;
    r.pm_style_strength = s.pm;
    // A 1024 square already fits, so no clamp may be logged for these runs.
    r.width = r.height = 1024;
    logs_.clear();
    ASSERT_TRUE(entry(r, "sdxl-base"));
    EXPECT_THAT(value_after(runs().back().argv, "--pm-style-strength"), ::testing::ElementsAre(s.expected));
    EXPECT_FALSE(logs_.has("photomaker resolution clamped to the 1024 training band"));
  }

  // Face images that are not base64, empty, or larger than 8 MiB are refused before anything runs.
  const auto before = runs().size();
  for (const std::string& bad : std::vector<std::string>{
           "not base64!", "", quorva::crypto::base64::encode(std::string(8 * 1024 * 1024 + 1, 'x'))}) {
    r.face_ref_b64 = bad;
    const auto refused = entry(r, "sdxl-base");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  }
  EXPECT_EQ(runs().size(), before);
  // Exactly 8 MiB is still accepted. The limit counts decoded bytes, as the base64 text itself is
  // about a third longer.
  r.face_ref_b64 = quorva::crypto::base64::encode(std::string(8 * 1024 * 1024, 'x'));
  EXPECT_TRUE(entry(r, "sdxl-base"));
}

TEST_F(Generation, TheModelsSavedDefaultsFillWhatTheRequestLeftOpen) {
  model("sdxl-saved.safetensors");
  quorva::image::state::ImageGenerationDefaults saved;
  saved.width = 832;
  saved.height = 1216;
  saved.steps = 33;
  saved.cfg_scale = 6.5F;
  saved.sampler = "heun";
  saved.scheduler = "karras";
  ASSERT_TRUE(quorva::image::sidecar::write_user_defaults(home_.paths(), "sdxl-saved", saved));
  // Built without request(), which would mark width and height as explicit and so keep the saved
  // values out.
  ImageGenerationRequest r;
  r.prompt = "a lighthouse";
  r.steps = 12;
  r.explicit_.steps = true;  // the caller's value stays
  ASSERT_TRUE(entry(r, "sdxl-saved"));
  const auto argv = runs().back().argv;
  // The saved 33 loses to the caller's explicit 12, while the fields left open take the saved
  // values.
  EXPECT_THAT(value_after(argv, "--steps"), ::testing::ElementsAre("12"));
  EXPECT_THAT(value_after(argv, "--width"), ::testing::ElementsAre("832"));
  EXPECT_THAT(value_after(argv, "--height"), ::testing::ElementsAre("1216"));
  EXPECT_THAT(value_after(argv, "--cfg-scale"), ::testing::ElementsAre("6.5"));
  EXPECT_THAT(value_after(argv, "--sampling-method"), ::testing::ElementsAre("heun"));
  EXPECT_THAT(value_after(argv, "--scheduler"), ::testing::ElementsAre("karras"));
}

// Each side is cut to 512 without keeping the aspect ratio: 1024x768 becomes 512x512, not 512x384,
// and 1024x400 keeps its 400. The cap applies even though request() marks both sides as explicit.
TEST_F(Generation, StableDiffusionOneSidesAreCappedEachOnItsOwn) {
  model("sd15-small.safetensors");
  for (const auto& [w, h, tw, th] : std::vector<std::tuple<int, int, std::string, std::string>>{
           {1024, 768, "512", "512"}, {1024, 400, "512", "400"}}) {
    auto r = request();
    r.width = static_cast<std::uint32_t>(w);
    r.height = static_cast<std::uint32_t>(h);
    ASSERT_TRUE(entry(r, "sd15-small"));
    EXPECT_THAT(value_after(runs().back().argv, "--width"), ::testing::ElementsAre(tw));
    EXPECT_THAT(value_after(runs().back().argv, "--height"), ::testing::ElementsAre(th));
  }
}

TEST_F(Generation, LorasAreCheckedDroppedWhenIncompatibleAndNeverTakenFromThePrompt) {
  namespace sc = quorva::image::sidecar;
  ASSERT_TRUE(sc::write_civitai_sidecar(model("sd15-art.safetensors"), {1, 1, "SD 1.5", {}, {}}));
  ASSERT_TRUE(sc::write_civitai_sidecar(home_.lora("fits.safetensors"), {2, 2, "SD 1.5", {}, {}}));
  ASSERT_TRUE(sc::write_civitai_sidecar(home_.lora("xl-only.safetensors"), {3, 3, "SDXL 1.0", {}, {}}));
  // A file outside the LoRA folder that a "../" tag would reach.
  ImageHome::put(home_.loras().parent_path() / "outside.safetensors");

  auto r = request("a fox <lora:../outside:1> in snow <lora:xl-only:2>");
  r.loras = {{"fits", 0.8F}, {"xl-only", 1.0F}};
  ASSERT_TRUE(inner(r, "sd15-art"));
  const auto run = runs().back();
  // Both tags typed into the prompt are gone but the spaces around them remain, hence the double
  // spaces. The only tag left is the one built from the request's own list.
  EXPECT_EQ(value_after(run.argv, "-p").at(0), "a fox  in snow  <lora:fits:0.8>");
  EXPECT_THAT(run.loras, ::testing::ElementsAre((home_.loras() / "fits.safetensors").string()));
  EXPECT_EQ(logs_.field_of("lora dropped", "reason"), "incompatible_base_model");
  EXPECT_EQ(logs_.field_of("lora dropped", "lora_kind"), "SDXL 1.0");

  // An incompatible LoRA is dropped and the run goes on, but one that is not installed fails the
  // whole request.
  r.loras = {{"fits", 1.0F}, {"missing", 1.0F}};
  const auto missing = inner(r, "sd15-art");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::LoraNotFound);
}

TEST_F(Generation, TheEntryCompletesLorasFromTheSettingsAndChecksFirst) {
  model("sd15-main.safetensors");
  home_.lora("kept.safetensors");
  // One of the two is not installed. A stale entry in the settings must not block a generation, so
  // it is left out and logged.
  settings_.active_loras = {{"kept", 0.5F}, {"removed-since", 1.0F}};
  ASSERT_TRUE(entry(request(), "sd15-main"));
  EXPECT_THAT(value_after(runs().back().argv, "-p").at(0), HasSubstr("<lora:kept:0.5>"));
  EXPECT_THAT(value_after(runs().back().argv, "-p").at(0), Not(HasSubstr("removed-since")));
  EXPECT_TRUE(logs_.has("active LoRA from the settings is no longer installed \u2014 left out of the request"));

  // A request's own LoRAs stay strict, and replace the settings' list.
  auto r = request();
  r.loras = {{"removed-since", 1.0F}};
  auto result = entry(r, "sd15-main");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::LoraNotFound);

  r = request();
  // The request's own model id takes precedence over the active model, which is installed.
  r.model_id = "not-installed";
  result = entry(r, "sd15-main");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ModelNotFound);
  EXPECT_EQ(runs().size(), 1u);

  // Hides the fixture's runner for the rest of this test. The entry looks the program up on each
  // call, so the change takes effect although an earlier run succeeded.
  ScopedEnv no_runner("QUORVA_IMAGE_RUNNER", std::nullopt);
  result = entry(request(), "sd15-main");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::EngineUnavailable);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Generation, TheMemoryGuardRefusesACompanionModelBelowItsHeadroom) {
  // The companion files are installed as well, so a refusal can come from the memory guard and not
  // from a missing file.
  model("flux1-dev.safetensors");
  home_.model("ae.safetensors");
  home_.model("clip_l.safetensors");
  home_.model("t5xxl_fp16.safetensors");
  const char* kUnknown =
      "gen-time VRAM guard: companion model with UNKNOWN free VRAM \u2014 refusing to proceed blind";
  const char* kBelow =
      "gen-time VRAM guard: companion model + free VRAM below inference headroom \u2014 refusing to dispatch a "
      "doomed cold-load";

  auto result = entry(request(), "flux1-dev");  // no nvidia-smi at all
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::OutOfMemory);
  EXPECT_TRUE(logs_.has(kUnknown));

  // The second field is the free memory in MiB, here one below the required 18432.
  gpu_.install_answer("nvidia-smi", "24576|18431|0|NVIDIA GeForce RTX 4090\n");
  result = entry(request(), "flux1-dev");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::OutOfMemory);
  EXPECT_EQ(logs_.field_of(kBelow, "free_mib"), "18431");
  EXPECT_EQ(logs_.field_of(kBelow, "companion_headroom"), "18432");
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(outputs().empty());

  // Exactly the required amount is enough, so the comparison is inclusive.
  gpu_.set_answer("nvidia-smi", "24576|18432|0|NVIDIA GeForce RTX 4090\n");
  result = entry(request(), "flux1-dev");
  ASSERT_TRUE(result) << result.error().token();
  // This model is passed by its own flag instead of the "-m" used for the Stable Diffusion model
  // in the first test.
  EXPECT_FALSE(value_after(runs().back().argv, "--diffusion-model").empty());
}

TEST_F(Generation, AGenerationDuringAWarmOfItsModelWaitsForItToSettle) {
  namespace sup = quorva::image::runner::server_supervisor;
  model("sd15-warming.safetensors");
  // A server program exists; its warm of this model is in progress and settles (cold) a moment later.
  const fs::path server = home_.home().home() / "tools" / "sd-server";
  ImageHome::put(server, 8);
  ScopedEnv env("QUORVA_IMAGE_SERVER", server.string());
  sup::begin_warming(*image_, "sd15-warming");
  // Warming has to be settled from another thread, because entry() blocks this one until the
  // generation is done.
  std::thread settle([this] {
    std::this_thread::sleep_for(400ms);
    sup::settle_warming(*image_);
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto result = entry(request(), "sd15-warming");
  const auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the program.
  settle.join();
  ASSERT_TRUE(result) << result.error().token();
  EXPECT_GE(took, 400ms);
  const auto seen = progress();
  ASSERT_FALSE(seen.empty());
  // The warming event comes before the "starting" one and carries no step count yet.
  EXPECT_EQ(seen.front(), (ImageGenerationProgress{"warming", std::nullopt, std::nullopt, std::nullopt, 0}));
  EXPECT_TRUE(logs_.has("generation arrived during a resident warm of the same model \u2014 awaiting warm "
                        "completion instead of racing the CLI lane"));
  EXPECT_EQ(runs().size(), 1u);  // the server never became warm: sd-cli made it

  // A warm of another model is not waited for.
  progress_.clear();
  sup::begin_warming(*image_, "some-other-model");
  // This warm is settled only after entry() has returned, so a generation that waited for it would
  // get no release from this test.
  ASSERT_TRUE(entry(request(), "sd15-warming"));
  sup::settle_warming(*image_);
  EXPECT_EQ(progress().front().stage, "starting");
}

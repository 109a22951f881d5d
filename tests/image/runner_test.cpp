// The runner's pure rules (command line, PhotoMaker clamp, float text, LoRA tags), discovery and status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "image/asset_path.hpp"
#include "image/image_test_home.hpp"
#include "image/ip_adapter.hpp"
#include "image/photomaker.hpp"
#include "image/runner.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/runner_io.hpp"
#include "support/gpu_tools.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
namespace runner = quorva::image::runner;
using quorva::image::ImageBackendError;
using quorva::image::photomaker::AnchorBackend;
using quorva::image::state::ImageModelKind;
using quorva::testing::ImageHome;
using quorva::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Collects the argument after each occurrence of the flag, not just the first. Matching the result
// with a one-element ElementsAre therefore proves that the flag is there exactly once, and with
// which value.
std::vector<std::string> value_after(const std::vector<std::string>& args, std::string_view flag) {
  std::vector<std::string> out;
  // Testing i + 1 against the size keeps args[i + 1] in range. A flag in last place yields
  // nothing, and an empty list ends the loop at once, where size() - 1 would wrap around to a huge
  // number.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) out.push_back(args[i + 1]);
  return out;
}
// Used to prove that a flag is absent. An empty value_after() result would not be enough, since it
// also comes back for a flag that stands last without a value.
bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Builds the smallest plan a test can start from and puts the model file on disk. The id is the
// file's stem, so "sd15-base.safetensors" gets the id "sd15-base". LoRAs, VAE, sampler, scheduler,
// face-anchor backend and run folder stay at their defaults, so a test sets only the fields it
// checks.
runner::OneShotPlan plan_for(const ImageHome& home, std::string file, ImageModelKind kind) {
  runner::OneShotPlan plan;
  plan.model.id = fs::path(file).stem().string();
  plan.model.path = home.model(file);
  plan.model.kind = kind;
  plan.request.prompt = "a cat";
  plan.request.width = 512;
  plan.request.height = 768;
  plan.request.steps = 20;
  plan.request.cfg_scale = 7.0F;
  plan.prompt = "a cat";
  // A negative seed, to show that it reaches the command line as it is: the ordered test below
  // expects "--seed" followed by "-5".
  plan.seed = -5;
  plan.output_id = "0123456789abcdef0123456789abcdef";
  plan.output_path = home.home().app_data() / "image" / "outputs" / "0123456789abcdef0123456789abcdef.png";
  return plan;
}

// Returns the path it was given, so a test can create a program and keep its location for the
// comparison in one expression.
fs::path executable(const fs::path& path) {
  ImageHome::put(path, 8);
  // Sets the owner's execute bit along with read and write, so the file looks like a program that
  // can be started.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace

// These texts end up in the --cfg-scale value and in the LoRA tags. 0.8F has no exact binary form
// and widens to about 0.800000012 as a double, so the expected text is the shortest one that still
// reads back as the same float.
TEST(RunnerRules, ShortestFloatTextWithoutATrailingZero) {
  EXPECT_EQ(runner::shortest_float(0.8F), "0.8");
  EXPECT_EQ(runner::shortest_float(1.0F), "1");
  EXPECT_EQ(runner::shortest_float(7.0F), "7");
  EXPECT_EQ(runner::shortest_float(4.5F), "4.5");
  EXPECT_EQ(runner::shortest_float(-0.25F), "-0.25");
}

TEST(RunnerRules, PhotoMakerClampToTheTrainingBand) {
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  // Results are multiples of 64 between 64 and 1024. For 1216x832 the longer side becomes 1024,
  // the shorter one scales to 832 * 1024 / 1216 = 700.6 and lands on 704. 2048x512 halves to
  // 1024x256. A zero side gives the full square, 20x20 is lifted to the minimum of 64, and the
  // largest 32-bit width must not overflow while it is scaled.
  for (const auto& c : {Case{1216, 832, 1024, 704}, Case{1000, 1000, 1024, 1024}, Case{2048, 512, 1024, 256},
                        Case{1024, 1024, 1024, 1024}, Case{0, 512, 1024, 1024}, Case{20, 20, 64, 64},
                        Case{4294967295U, 1, 1024, 64}}) {
    EXPECT_EQ(runner::clamp_photomaker_resolution(c.w, c.h), std::pair(c.to_w, c.to_h)) << c.w << "x" << c.h;
  }
}

TEST(RunnerRules, LoraTagsLeaveThePromptWhateverTheirShape) {
  namespace rio = quorva::image::runner_io;
  struct Case {
    std::string in, out;
  };
  // A tag is lower-case "<lora:", a name that is not empty, a colon, a weight and ">". The name
  // may hold slashes, dots, bars and further colons. In "<lora:<lora:a:1>:1>z" the match starts at
  // the outer opening and ends at the first ">", which leaves ":1>z". Text without a weight,
  // without a name or in capitals is not a tag and stays.
  for (const auto& c : std::vector<Case>{
           {"a cat <lora:style:0.8>", "a cat "},
           {"<lora:../../secret:1> portrait", " portrait"},
           {"x <lora:|high_noise|a:1> y", "x  y"},
           {"<lora:a:1><lora:b:2>", ""},
           // Removing the inner tag joins the outer one's halves: that one goes too.
           {"<lo<lora:a:1>ra:b:1> cat", " cat"},
           {"<lora:<lora:a:1>:1>z", ":1>z"},
           {"<lora:noweight> <lora::1> <LORA:a:1>", "<lora:noweight> <lora::1> <LORA:a:1>"},
           {"no tags at all", "no tags at all"},
       }) {
    const auto got = rio::strip_lora_tags(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // A second pass must change nothing. This catches a tag that only comes into being when the
    // text between its halves is taken out.
    EXPECT_EQ(rio::strip_lora_tags(got), got) << c.in;
  }
}

// ElementsAre compares the whole list, so an extra, missing or moved argument fails here. The
// other argument tests look up single flags and would not notice a change of order.
TEST(RunnerArgs, TheOneShotCommandLineInOrder) {
  ImageHome home;
  auto plan = plan_for(home, "sd15-base.safetensors", ImageModelKind::StableDiffusion);
  // Each LoRA becomes a tag appended to the prompt in list order, with its weight written in the
  // shortest form: 0.8F gives "<lora:a:0.8>" and 1.0F gives "<lora:b:1>".
  plan.loras = {{"a", 0.8F}, {"b", 1.0F}};
  plan.request.negative_prompt = "blurry";
  plan.request.sampler = "euler_a";
  // The spaces and the capital are deliberate. A scheduler that is neither blank nor a default
  // word is passed on byte for byte, without trimming or lower-casing.
  plan.request.scheduler = " Karras ";
  plan.request.cfg_scale = 4.5F;
  home.model("my-vae.safetensors");
  // The VAE is named by its id, the file name without extension. The builder turns it into the
  // full path in the models folder, so the file has to exist before the call.
  plan.request.vae_id = "my-vae";
  const auto args = runner::build_cli_args(home.paths(), plan);
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("-p", "a cat <lora:a:0.8> <lora:b:1>", "-o", plan.output_path.string(), "--width",
                                 "512", "--height", "768", "--steps", "20", "--cfg-scale", "4.5", "--lora-model-dir",
                                 home.loras().string(), "-m", plan.model.path.string(), "--vae",
                                 (home.models() / "my-vae.safetensors").string(), "-n", "blurry", "--seed", "-5",
                                 "--sampling-method", "euler_a", "--scheduler", " Karras "));
}

// A data folder whose name is not UTF-8: both runners are handed its bytes, so the files they open are the
// ones on disk.
TEST(RunnerArgs, PathsAreTheFileSystemsOwnBytes) {
  ImageHome home;
  auto plan = plan_for(home, "sd15-base.safetensors", ImageModelKind::StableDiffusion);
  // The bytes 0xFF and 0xFE never occur in valid UTF-8. The space after \xfe also ends the hex
  // escape, which would otherwise swallow a following hex digit. The folder is never created here,
  // as the builders only have to turn its path into arguments.
  const fs::path odd = home.models().parent_path() / "old-\xff\xfe data";
  auto paths = home.paths();
  paths.lora = odd / "loras";
  plan.model.path = odd / "sd15-base.safetensors";
  plan.output_path = odd / "out.png";
  const auto args = runner::build_cli_args(paths, plan);
  ASSERT_TRUE(args);
  EXPECT_THAT(value_after(*args, "-m"), ElementsAre(plan.model.path.native()));
  EXPECT_THAT(value_after(*args, "-o"), ElementsAre(plan.output_path.native()));
  EXPECT_THAT(value_after(*args, "--lora-model-dir"), ElementsAre((odd / "loras").native()));

  // The server's command line is built by separate code from the one-shot line, so it gets the
  // same check on the same paths.
  const auto served = quorva::image::runner::server_supervisor::build_server_args(
      paths, "sd15-base", ImageModelKind::StableDiffusion, plan.model.path, 40000);
  ASSERT_TRUE(served);
  EXPECT_THAT(value_after(*served, "-m"), ElementsAre(plan.model.path.native()));
  EXPECT_THAT(value_after(*served, "--lora-model-dir"), ElementsAre((odd / "loras").native()));
}

// Blank means empty or whitespace only, for the sampler, the scheduler and the negative prompt
// alike. The words "default" and "auto" also count as no choice for the scheduler, and "DEFAULT"
// shows that case does not matter.
TEST(RunnerArgs, OptionalFlagsAreLeftOutWhenBlankOrDefault) {
  ImageHome home;
  auto plan = plan_for(home, "sd15-base.safetensors", ImageModelKind::StableDiffusion);
  // For a Stable Diffusion model an id that resolves to no file just drops --vae and the build
  // succeeds. The Flux test below shows the other outcome, where a VAE is required.
  plan.request.vae_id = "not-installed";
  for (const auto& [sampler, scheduler] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "DEFAULT"}, {"", "auto"}, {"\t", "  "}}) {
    plan.request.sampler = sampler;
    plan.request.scheduler = scheduler;
    plan.request.negative_prompt = " \n ";
    const auto args = runner::build_cli_args(home.paths(), plan);
    ASSERT_TRUE(args);
    for (std::string_view flag : {"--sampling-method", "--scheduler", "-n", "--vae", "--photo-maker"})
      EXPECT_FALSE(has_flag(*args, flag)) << flag << " with " << scheduler;
  }
}

// A Flux model needs three companion files. The error lists the empty slots, joined by commas in
// the order vae, clip_l, t5xxl, and the list shrinks as the test adds files.
TEST(RunnerArgs, FluxCompanionsAndTheirMissingSlots) {
  ImageHome home;
  auto plan = plan_for(home, "flux1-dev.safetensors", ImageModelKind::Flux);
  auto missing = runner::build_cli_args(home.paths(), plan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ImageBackendError::Kind::FluxCompanionsMissing);
  EXPECT_EQ(missing.error().missing_slots(), "vae,clip_l,t5xxl");

  home.model("ae.safetensors");
  missing = runner::build_cli_args(home.paths(), plan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().missing_slots(), "clip_l,t5xxl");

  home.model("clip_l.safetensors");
  home.model("t5xxl_fp16.safetensors");
  // A second VAE is installed next to ae.safetensors, so the search has a real choice to make. It
  // must still settle on ae.safetensors until the request names the other one.
  home.model("other-vae.safetensors");
  plan.request.vae_id = "unresolvable";  // falls back to the search
  auto args = runner::build_cli_args(home.paths(), plan);
  ASSERT_TRUE(args);
  // For Flux the model path moves from -m to --diffusion-model; the two must not appear together.
  EXPECT_FALSE(has_flag(*args, "-m"));
  EXPECT_THAT(value_after(*args, "--diffusion-model"), ElementsAre(plan.model.path.string()));
  EXPECT_THAT(value_after(*args, "--vae"), ElementsAre((home.models() / "ae.safetensors").string()));
  EXPECT_THAT(value_after(*args, "--clip_l"), ElementsAre((home.models() / "clip_l.safetensors").string()));
  EXPECT_THAT(value_after(*args, "--t5xxl"), ElementsAre((home.models() / "t5xxl_fp16.safetensors").string()));

  // An id that resolves wins over the search, even though ae.safetensors is still there.
  plan.request.vae_id = "other-vae";
  args = runner::build_cli_args(home.paths(), plan);
  ASSERT_TRUE(args);
  EXPECT_THAT(value_after(*args, "--vae"), ElementsAre((home.models() / "other-vae.safetensors").string()));
}

// The model kind stays StableDiffusion throughout, also for the Flux and PhotoMaker steps. The
// anchor flags follow plan.backend and plan.run_dir, not the kind. Neither the run folder nor
// ref.png is created, so the builder must not depend on them existing.
TEST(RunnerArgs, FaceAnchorFlagsPerBackendInTheRunnersOwnSpelling) {
  ImageHome home;
  auto plan = plan_for(home, "model.safetensors", ImageModelKind::StableDiffusion);
  const fs::path run = home.home().app_data() / "image" / "photomaker" / "runs" / "r1";
  plan.run_dir = run;

  plan.backend = AnchorBackend::IpAdapterFaceSd15;
  auto args = runner::build_cli_args(home.paths(), plan);
  ASSERT_TRUE(args);
  EXPECT_THAT(value_after(*args, "--clip_vision"),
              ElementsAre(quorva::image::ip_adapter::clip_vision_path().string()));
  EXPECT_THAT(value_after(*args, "--ip-adapter"),
              ElementsAre(quorva::image::ip_adapter::ip_adapter_plus_face_path().string()));
  EXPECT_THAT(value_after(*args, "--ip-adapter-image"), ElementsAre((run / "ref.png").string()));
  EXPECT_FALSE(has_flag(*args, "--ip_adapter"));
  EXPECT_FALSE(has_flag(*args, "--ip_adapter_image"));

  plan.backend = AnchorBackend::FluxKontextRef;
  args = runner::build_cli_args(home.paths(), plan);
  EXPECT_THAT(value_after(*args, "--ref-image"), ElementsAre((run / "ref.png").string()));

  // PhotoMaker receives the run folder itself, while the other two backends receive the single
  // ref.png inside it.
  plan.backend = AnchorBackend::PhotoMakerV1;
  plan.pm_style_strength = 20;
  args = runner::build_cli_args(home.paths(), plan);
  EXPECT_THAT(value_after(*args, "--photo-maker"),
              ElementsAre(quorva::image::photomaker::photomaker_v1_path().string()));
  EXPECT_THAT(value_after(*args, "--pm-id-images-dir"), ElementsAre(run.string()));
  EXPECT_THAT(value_after(*args, "--pm-style-strength"), ElementsAre("20"));

  plan.run_dir.reset();  // no run: no anchor flags, whatever the backend
  args = runner::build_cli_args(home.paths(), plan);
  EXPECT_FALSE(has_flag(*args, "--photo-maker"));
}

// The stages share one folder tree and build on each other, so their order matters. Each inner
// block holds its own ScopedEnv, which limits a value of the variable to that stage.
TEST(RunnerDiscovery, TheVariableThenFixedPlacesThenTheSortedWalk) {
  ImageHome home;
  const quorva::image::ImageContext image;
  // A server program alone already counts as found, so a value inherited from the machine would
  // spoil the first stage, where nothing may be found.
  ScopedEnv no_server("QUORVA_IMAGE_SERVER", std::nullopt);
  const fs::path bin = home.home().app_data() / "image" / "bin";

  // Nothing anywhere.
  {
    ScopedEnv env("QUORVA_IMAGE_RUNNER", std::nullopt);
    auto found = runner::StableDiffusionCppRunner::discover(image);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), ImageBackendError::Kind::EngineUnavailable);
    const auto status = runner::runner_status(image);
    EXPECT_FALSE(status.installed);
    EXPECT_FALSE(status.path);
    EXPECT_EQ(status.source, "leejet/stable-diffusion.cpp");
    EXPECT_EQ(status.source.size(), 27u);
  }

  // Walk hits: a/sd-cli sorts before b/sd; five levels down is past the limit, four is not.
  executable(bin / "b" / "sd");
  executable(bin / "a" / "sd-cli");
  // "1" sorts before "a", so without the depth limit this file would be the walk's first hit and
  // the next check would fail.
  executable(bin / "1" / "2" / "3" / "4" / "5" / "sd-cli");
  {
    ScopedEnv env("QUORVA_IMAGE_RUNNER", std::nullopt);
    auto found = runner::StableDiffusionCppRunner::discover(image);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cli_path, bin / "a" / "sd-cli");
    // The file past the limit must be missing from the candidate list itself, not merely lose to a
    // better entry.
    const auto candidates = runner::runner_candidates(image);
    EXPECT_EQ(std::count(candidates.begin(), candidates.end(), bin / "1" / "2" / "3" / "4" / "5" / "sd-cli"), 0);
  }
  fs::remove_all(bin / "a");
  fs::remove_all(bin / "b");
  // With a and b gone, the only hit left within the limit is this one. Its capitals show that the
  // walk compares file names without regard to case.
  executable(bin / "1" / "2" / "3" / "4" / "SD-CLI");
  {
    ScopedEnv env("QUORVA_IMAGE_RUNNER", std::nullopt);
    auto found = runner::StableDiffusionCppRunner::discover(image);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cli_path, bin / "1" / "2" / "3" / "4" / "SD-CLI");
  }

  // A fixed place beats the walk; "sd" comes after "sd-cli".
  executable(bin / "sd");
  executable(bin / "sd-cli");
  {
    ScopedEnv env("QUORVA_IMAGE_RUNNER", std::nullopt);
    EXPECT_EQ(runner::StableDiffusionCppRunner::discover(image)->cli_path, bin / "sd-cli");
  }

  // The variable wins when it names a regular file, and is ignored otherwise.
  const fs::path elsewhere = executable(home.home().home() / "tools" / "my-sd");
  // An empty value, a folder and a missing file in turn. Each falls through to the fixed place and
  // does not make discovery fail.
  for (const std::string& ignored : std::vector<std::string>{"", (home.home().home() / "tools").string(),
                                                             (home.home().home() / "missing").string()}) {
    ScopedEnv env("QUORVA_IMAGE_RUNNER", ignored);
    EXPECT_EQ(runner::StableDiffusionCppRunner::discover(image)->cli_path, bin / "sd-cli") << ignored;
  }
  // The program is called "my-sd" and lies outside the bin folder. The variable may therefore name
  // any regular file; the file names that the search looks for do not apply to it.
  ScopedEnv env("QUORVA_IMAGE_RUNNER", elsewhere.string());
  EXPECT_EQ(runner::StableDiffusionCppRunner::discover(image)->cli_path, elsewhere);
  const auto status = runner::runner_status(image);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.path, elsewhere);
  EXPECT_FALSE(status.image_model_warm);
  EXPECT_EQ(status.image_warm_state, quorva::image::state::ImageWarmState::Idle);
}

TEST(RunnerDiscovery, OnlyTheServerProgramStillCountsAsInstalled) {
  ImageHome home;
  const quorva::image::ImageContext image;
  ScopedEnv no_runner("QUORVA_IMAGE_RUNNER", std::nullopt);
  const fs::path server = executable(home.home().home() / "tools" / "sd-server");
  ScopedEnv env("QUORVA_IMAGE_SERVER", server.string());
  auto found = runner::StableDiffusionCppRunner::discover(image);
  ASSERT_TRUE(found);
  // Discovery can succeed without a cli_path. Code that wants to start a one-shot run has to test
  // this field separately, while the status falls back to the server's path.
  EXPECT_FALSE(found->cli_path);
  const auto status = runner::runner_status(image);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.path, server);
}

TEST(RunnerDiscovery, TheContextsResourceDirectoryIsAFixedPlace) {
  ImageHome home;
  ScopedEnv no_runner("QUORVA_IMAGE_RUNNER", std::nullopt);
  ScopedEnv no_server("QUORVA_IMAGE_SERVER", std::nullopt);
  const fs::path resources = home.home().home() / "share";
  const fs::path bundled = executable(resources / "binaries" / "sd-runner" / "sd-cli");
  quorva::image::ImageContext image;
  // The resource directory belongs to the context, not to the process, which is why the second
  // context below finds nothing with the same environment.
  ASSERT_TRUE(image.resource_dir.set(resources));
  EXPECT_EQ(runner::StableDiffusionCppRunner::discover(image)->cli_path, bundled);
  EXPECT_EQ(runner::runner_status(image).path, bundled);
  // Another context (another state) has no resource directory: nothing is found there.
  const quorva::image::ImageContext other;
  EXPECT_FALSE(runner::StableDiffusionCppRunner::discover(other));
}

// The state is derived from two flags: warming gives Warming even with the model present,
// otherwise present gives Warm, and neither gives Idle. In the first step image_model_warm is
// already true while the state still says Warming, so the two fields can differ.
TEST(RunnerStatus, WarmingWinsOverThePresentFlag) {
  ImageHome home;
  quorva::image::ImageContext image;
  image.server.model_present.store(true);
  image.server.model_warming.store(true);
  auto status = runner::runner_status(image);
  EXPECT_TRUE(status.image_model_warm);
  EXPECT_EQ(status.image_warm_state, quorva::image::state::ImageWarmState::Warming);
  image.server.model_warming.store(false);
  status = runner::runner_status(image);
  EXPECT_EQ(status.image_warm_state, quorva::image::state::ImageWarmState::Warm);
  image.server.model_present.store(false);
  status = runner::runner_status(image);
  EXPECT_FALSE(status.image_model_warm);
  EXPECT_EQ(status.image_warm_state, quorva::image::state::ImageWarmState::Idle);
}

// The preflight returns an error to refuse and an empty optional to let the request go on. An id
// that is not installed has no known size and is let through.
TEST(RunnerPreflight, RefusesOnlyAKnownModelThatCannotFit) {
  ImageHome home;
  quorva::testing::GpuToolDir gpu;
  quorva::config::DesktopSettings settings;
  settings.download_paths = home.paths();
  // 6 GiB, or 6144 MiB, far above the 1024 MiB card reported below. The ULL suffix is needed
  // because 6 << 30 does not fit in a 32-bit int.
  home.model("sdxl-base.safetensors", 6ULL << 30);
  EXPECT_FALSE(runner::preflight_active_oom(settings, "not-installed", std::nullopt, gpu.endpoints()));

  gpu.install_answer("nvidia-smi", "1024|1000|24|Tiny GPU\n");
  const auto refused = runner::preflight_active_oom(settings, "sdxl-base", std::nullopt, gpu.endpoints());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ImageBackendError::Kind::ImageWarmOomLlmTooLarge);
  EXPECT_EQ(refused->llm_too_large().total_vram_mib, 1024u);
  // Only the lower bound is checked, so the estimate may change without breaking the test as long
  // as it exceeds the card's total memory.
  EXPECT_GT(refused->llm_too_large().image_footprint_mib, 1024u);

  // A card with 1048576 MiB, or 1 TiB, rules out a refusal for video memory. The host's RAM is
  // still the real machine's, so the test accepts either no refusal or the host RAM one.
  gpu.set_answer("nvidia-smi", "1048576|1048576|0|Huge GPU\n");
  const auto fits = runner::preflight_active_oom(settings, "sdxl-base", std::nullopt, gpu.endpoints());
  if (fits) {
    EXPECT_EQ(fits->kind(), ImageBackendError::Kind::ImageWarmOomHostRam);  // only this machine's RAM can refuse
  }
}

TEST(SdCliStandIn, UnderscoreAdapterFlagsFailAsUnknownArguments) {
  ImageHome home;
  const fs::path cli = quorva::testing::standin_dir() / "sd-cli";
  const fs::path out = home.home().home() / "err.txt";
  auto run = [&](const std::string& flag) {
    // The single quotes keep spaces in the two paths intact; a path containing a single quote
    // would break the command. Standard error goes to the file that is read back, and standard
    // output is dropped.
    const std::string cmd = "'" + cli.string() + "' -m x -p y " + flag + " z 2>'" + out.string() + "' >/dev/null";
    const int status = std::system(cmd.c_str());
    // On POSIX std::system returns a wait status, not the exit code. On Linux an exit code of 1
    // arrives as 256, and WEXITSTATUS turns it back into 1.
    return std::pair{WEXITSTATUS(status), quorva::testing::read_file(out)};
  };
  for (const std::string& flag : std::vector<std::string>{"--ip_adapter", "--ip_adapter_image"}) {
    const auto [code, err] = run(flag);
    EXPECT_EQ(code, 1) << flag;
    EXPECT_THAT(err, HasSubstr("error: unknown argument: " + flag));
  }
  // The counterpart to the loop above: a known flag with a bad value gets a different message, so
  // the "unknown argument" text really is about the flag's spelling.
  EXPECT_THAT(run("--sampling-method").second, HasSubstr("invalid sample method z"));
}

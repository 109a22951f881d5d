/*
 * Checks the helpers around a running image generator: reading its output lines as progress,
 * estimating the time left, classifying error text, finding companion models, building a library
 * path, pumping a child's output, deleting files and making output ids. Most tests call one pure
 * function with fixed input. The pump test goes further and starts a real child process, whose
 * lines pass through the pump into both a bounded progress channel and a tail of recent lines. The
 * deletion tests use hard links to see what was done to a file's data before its name went away.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>

#include "image/image_test_home.hpp"
#include "image/runner_io.hpp"
#include "runtime/io_runtime.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rio = quorva::image::runner_io;
using quorva::image::ImageBackendError;
using quorva::image::state::ImageGenerationProgress;
using quorva::testing::ImageHome;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine to its end on the runtime and hands back its result; an exception inside it is
// rethrown by get(). Call it only from the test thread, since waiting on one of the runtime's own
// threads could block the work being waited for.
template <class T>
T run(quorva::runtime::IoRuntime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Builds an expected sampling report. The fourth field stays empty, as the line parser does not
// fill it.
ImageGenerationProgress sampling(std::optional<std::uint32_t> step, std::uint32_t total,
                                 std::optional<std::uint8_t> percent) {
  return {"sampling", step, total, std::nullopt, percent};
}

const std::string kEsc = "\x1b";

}  // namespace

// The runner's own output, one line per "\r" or "\n" as the launcher hands them over.
TEST(ProgressGrammar, RealRunnerLinesAndTheWordRules) {
  const std::optional<ImageGenerationProgress> none;
  const ImageGenerationProgress loading{"loading", std::nullopt, 20, std::nullopt, 5};
  const ImageGenerationProgress saving{"saving", 20, 20, std::nullopt, 95};
  struct Case {
    std::string line;
    std::optional<ImageGenerationProgress> want;
  };
  // Percentages run from 5 to 95, as 5 + step * 90 / total rounded down: 3/20 gives 5 + 13 = 18
  // and 2/20 gives 14. A fraction counts as a step only if its total is the expected 20. Next to a
  // step word, a wrong total or an unreadable number still reports sampling, but without step or
  // percent; in a bare bar it reports nothing. Loading words win over step words, as "init step
  // 3/20" shows.
  const std::vector<Case> cases = {
      {"[INFO ] stable-diffusion.cpp:1397 - loading model from '/m/x.safetensors'", loading},
      {"[INFO ] model.cpp:912  - load /m/x.safetensors using safetensors format", loading},
      // The tensor-loading bar and the VAE-tile bar count other things than steps.
      {"  |==================================================| 1131/1131 - 0.00it/s" + kEsc + "[K", none},
      {"  |============>                                     | 4/16 - 2.00it/s" + kEsc + "[K", none},
      // "sampling" holds none of the words "sample", "denois", "step".
      {"[INFO ] stable-diffusion.cpp:2178 - sampling using Euler A method", none},
      {"[INFO ] stable-diffusion.cpp:2220 - generating image: 1/1 - seed 42", none},
      {"  |==>                                               | 3/20 - 1.92s/it" + kEsc + "[K", sampling(3, 20, 18)},
      {"  |==================================================| 20/20 - 1.92it/s" + kEsc + "[K", sampling(20, 20, 95)},
      {"  |#####                                             | 2/20 - 3.10s/it", sampling(2, 20, 14)},
      // Coloured output: the escapes go before the words are looked for.
      {kEsc + "[32m[INFO ]" + kEsc + "[0m main.cpp:830 - save result image 0 to 'out.png' (success)", saving},
      {"[INFO ] stable-diffusion.cpp:2290 - sampling completed, taking 11.05s", none},
      {"[INFO ] stable-diffusion.cpp:2301 - decoding 1 latents", none},
      // The word rules.
      {"step 3/20", sampling(3, 20, 18)},
      {"step 30/20", sampling(20, 20, 95)},  // clamped to the total
      {"denoising 1/1 then 3/20", sampling(3, 20, 18)},
      {"sample 20/25", sampling(std::nullopt, 20, std::nullopt)},
      {"init step 3/20", loading},
      {"step 12345678901/20", sampling(std::nullopt, 20, std::nullopt)},
      {"step 3/", sampling(std::nullopt, 20, std::nullopt)},
      {"write result", saving},
      {"writing output", none},
      {"nothing to see here", none},
      {"", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rio::parse_generation_progress_line(c.line, 20), c.want) << c.line;
  }
  // A total at the top of the range does not overflow the percentage.
  EXPECT_EQ(rio::parse_generation_progress_line("  |=| 150/150 - 9.00s/it", 150), sampling(150, 150, 95));
}

TEST(EtaTracker, MeanOfTheLastIntervalsAndANewPass) {
  rio::EtaTracker eta;
  // Times are passed in rather than read from the clock, so the test needs no sleeping and gives
  // the same figures on each run.
  const auto t0 = rio::EtaTracker::Clock::time_point{} + 100s;
  // The first step only starts an interval. With nothing measured yet there is no estimate.
  EXPECT_FALSE(eta.observe_step(1, 20, t0));
  // Two steps in one second make a sample of 0.5 s per step, not 1 s: an interval is divided by
  // the steps it covered.
  ASSERT_TRUE(eta.observe_step(3, 20, t0 + 1s));
  EXPECT_FLOAT_EQ(*eta.observe_step(5, 20, t0 + 2s), 15 * 0.5F);  // two samples of 0.5 s per step
  // A lower step (a second pass) adds no sample but restarts the interval from it.
  EXPECT_FLOAT_EQ(*eta.observe_step(1, 20, t0 + 10s), 19 * 0.5F);
  // Step 1 at 10 s to step 2 at 12 s adds a sample of 2 s. The mean of 0.5, 0.5 and 2 is 1 s, and
  // with 18 steps left the estimate is 18 s.
  EXPECT_FLOAT_EQ(*eta.observe_step(2, 20, t0 + 12s), 18 * (0.5F + 0.5F + 2.0F) / 3);
  // Beyond the total nothing is left.
  EXPECT_FLOAT_EQ(*eta.observe_step(25, 20, t0 + 13s), 0.0F);

  // Only the newest eight intervals count.
  rio::EtaTracker window;
  auto t = t0;
  window.observe_step(0, 100, t);
  for (std::uint32_t s = 1; s <= 4; ++s) window.observe_step(s, 100, t += 10s);
  std::optional<float> last;
  // Steps 1 to 4 took 10 s each and these eight take 1 s each, which pushes the slow ones out.
  // What remains is 100 - 12 = 88 steps at 1 s; with the slow samples kept the mean would be 4 s.
  for (std::uint32_t s = 5; s <= 12; ++s) last = window.observe_step(s, 100, t += 1s);
  EXPECT_FLOAT_EQ(*last, 88 * 1.0F);
}

TEST(ErrorClassifiers, NeedlesInAnyCase) {
  struct Case {
    std::string_view text;
    bool oom, busy, assert_;
  };
  // Each text is put to all three classifiers, so a row also proves that the other two stay quiet.
  // A lost Vulkan device and an insufficient CUDA driver count as busy, not as out of memory. "vk
  // error device lost" matches nothing, because the needle needs its underscores.
  const Case cases[] = {
      {"[ERROR] ggml_extend.hpp:72 - CUDAMALLOC FAILED: out of memory", true, false, false},
      {"[ERROR] ggml_extend.hpp:1012 - vae alloc params backend buffer failed, num_tensors = 244", true, false, false},
      {"ggml_vulkan: vkAllocateMemory returned ErrorOutOfDeviceMemory", true, false, false},
      {"ggml_vulkan: Device lost: VK_ERROR_DEVICE_LOST", false, true, false},
      {"vk error device lost", false, false, false},
      {"ggml_cuda_init: CUDA driver version is insufficient for CUDA runtime version", false, true, false},
      {"/src/ggml.c:1576: GGML_ASSERT(obj_new) failed", false, false, true},
      {"GGML_ASSERT(it != tokens.end()); // prompt must have trigger word", false, false, true},
      {"Segmentation fault (core dumped)", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rio::looks_like_oom(c.text), c.oom) << c.text;
    EXPECT_EQ(rio::looks_like_gpu_busy(c.text), c.busy) << c.text;
    EXPECT_EQ(rio::looks_like_runner_assert(c.text), c.assert_) << c.text;
  }
}

TEST(Companions, InstalledNamesFirstNeverTheSelectedModelThenSortedNeedles) {
  ImageHome h;
  h.model("flux1-dev-fp8.safetensors");
  h.model("clip_l.safetensors");
  h.model("vae_ft.safetensors");
  quorva::testing::write_file(h.models() / "t5xxl-notes.txt", "not a model");
  EXPECT_EQ(rio::find_aux_model(h.paths(), rio::Companion::clip_l), h.models() / "clip_l.safetensors");
  EXPECT_EQ(rio::find_aux_model(h.paths(), rio::Companion::vae), h.models() / "vae_ft.safetensors");
  EXPECT_FALSE(rio::find_aux_model(h.paths(), rio::Companion::t5xxl));  // a text file is never taken

  // "ae" is inside many names: the model being run is not its own VAE, and the installed name wins.
  ImageHome k;
  const auto selected = k.model("aestheticmix.safetensors");
  // The only candidate contains "ae" but is the model being run, so the search must come back
  // empty rather than name it as its own companion.
  EXPECT_FALSE(rio::find_aux_model(k.paths(), rio::Companion::vae, selected));
  k.model("zz-ae-custom.safetensors");
  k.model("ae.safetensors");
  EXPECT_EQ(rio::find_aux_model(k.paths(), rio::Companion::vae, selected), k.models() / "ae.safetensors");
  fs::remove(k.models() / "ae.safetensors");
  // With the exact name gone the search falls back to names containing the needle. aestheticmix
  // sorts before zz-ae-custom and would win if it were not excluded as the selected model.
  EXPECT_EQ(rio::find_aux_model(k.paths(), rio::Companion::vae, selected), k.models() / "zz-ae-custom.safetensors");

  // An explicit id wins when it resolves, else the search.
  h.model("my-clip.gguf");
  // The id is given without its extension and still finds the .gguf file. An id that resolves to
  // nothing is no error; the normal search takes over.
  EXPECT_EQ(rio::resolve_companion(h.paths(), rio::Companion::clip_l, "my-clip"), h.models() / "my-clip.gguf");
  EXPECT_EQ(rio::resolve_companion(h.paths(), rio::Companion::clip_l, "missing"), h.models() / "clip_l.safetensors");
}

TEST(PrependPathEnv, CanonicalDirectoryBeforeTheCurrentValue) {
  ImageHome h;
  const fs::path bin = h.home().app_data() / "image" / "bin";
  fs::create_directories(bin);
  const char* saved = std::getenv("QUORVA_TEST_LIB_PATH");
  // The variable must start out unset. Otherwise the first expected value would be wrong, and the
  // unsetenv below would destroy a setting instead of restoring it.
  ASSERT_EQ(saved, nullptr);

  quorva::runtime::process::Command cmd;
  rio::prepend_path_env(cmd, "QUORVA_TEST_LIB_PATH", bin);
  ASSERT_EQ(cmd.env.size(), 1u);
  // With no current value the result is the directory alone. A trailing ":" would leave an empty
  // entry, which the dynamic loader reads as the current directory.
  EXPECT_EQ(cmd.env[0].second, fs::canonical(bin).string());

  ::setenv("QUORVA_TEST_LIB_PATH", "/opt/old:/usr/lib", 1);
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only around the one call
  // that needs a relative path, and put back before the checks.
  fs::current_path(bin.parent_path());
  rio::prepend_path_env(cmd, "QUORVA_TEST_LIB_PATH", "bin");  // relative: never "" or "." on the path
  fs::current_path(cwd);
  ::unsetenv("QUORVA_TEST_LIB_PATH");
  // The second call replaces the entry of the first instead of adding another. It builds on the
  // process environment and not on the earlier entry, so the directory appears only once.
  ASSERT_EQ(cmd.env.size(), 1u);
  EXPECT_EQ(cmd.env[0].second, fs::canonical(bin).string() + ":/opt/old:/usr/lib");
}

TEST(OutputPump, ARealChildsBarReachesTheChannelAndAChattyOneNeverBlocks) {
  quorva::runtime::IoRuntime rt(2);
  // Starts the probe program with its standard output attached to the pump. The tail is shared, so
  // the caller can read it after the child has ended, while the sender is moved into the pump. A
  // child that hangs gives false after 20 seconds instead of stalling the test.
  auto run_child = [&](std::vector<std::string> args, std::shared_ptr<rio::OutputTail> tail,
                       rio::ProgressSender tx) {
    quorva::runtime::process::Command cmd;
    cmd.program = (quorva::testing::standin_dir() / "child_probe").string();
    cmd.args = std::move(args);
    cmd.stdout_output = rio::pipe_generation_progress(tail, std::move(tx), 20);
    return run(rt, [](quorva::runtime::process::Command cmd) -> asio::awaitable<bool> {
      auto child = co_await quorva::runtime::process::spawn(std::move(cmd));
      if (!child) co_return false;
      auto done = co_await child->wait_for(std::chrono::seconds(20));
      co_return !done.timed_out;
    }(std::move(cmd)));
  };

  {
    auto tail = std::make_shared<rio::OutputTail>();
    auto [tx, rx] = quorva::runtime::make_channel<ImageGenerationProgress>(32);
    std::string bar;
    for (int step = 1; step <= 3; ++step)
      bar += "\\r  |==>   | " + std::to_string(step) + "/20 - 1.92s/it" + kEsc + "[K";
    ASSERT_TRUE(run_child({"out", "[INFO ] stable-diffusion.cpp:1397 - loading model from 'm'", "raw", bar + "\\n",
                           "out", "[INFO ] main.cpp:830 - save result image 0 to 'out.png' (success)"},
                          tail, std::move(tx)));
    std::vector<std::string> got;
    while (auto p = rx.try_receive()) got.push_back(p->step ? fmt::format("{}:{}", p->stage, *p->step) : p->stage);
    EXPECT_THAT(got, ::testing::ElementsAre("loading", "sampling:1", "sampling:2", "sampling:3", "saving:20"));
    // One loading line, three bars and one saving line. The empty piece between the loading line's
    // end and the first carriage return is not kept.
    EXPECT_EQ(tail->lines().size(), 5u);
  }
  {
    // Thousands of progress lines and nobody reading: the child finishes, the channel keeps its 32, the tail
    // its newest 200.
    auto tail = std::make_shared<rio::OutputTail>();
    auto [tx, rx] = quorva::runtime::make_channel<ImageGenerationProgress>(32);
    std::string flood;
    // i % 20 + 1 stays within 1 to 20, so each of the 3000 bars is a valid step and tries to enter
    // the channel of 32.
    for (int i = 0; i < 3000; ++i) flood += "\\r  |=> | " + std::to_string(i % 20 + 1) + "/20 - 9.99it/s";
    ASSERT_TRUE(run_child({"raw", flood + "\\n", "out", "last line"}, tail, std::move(tx)));
    const auto lines = tail->lines();
    // The tail drops old lines to make room for new ones: of about 3000 it holds 200, and the very
    // last line is among them.
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "last line");
    std::size_t queued = 0;
    while (rx.try_receive()) ++queued;
    EXPECT_EQ(queued, 32u);
  }
}

TEST(SecureDelete, ZeroesSyncsAndRemovesOnlyRegularFiles) {
  quorva::runtime::IoRuntime rt(1);
  ImageHome h;
  const fs::path dir = h.home().app_data() / "image" / "outputs";
  fs::create_directories(dir);

  // A file that is already gone counts as deleted, so a repeated delete is no error.
  EXPECT_TRUE(run(rt, rio::secure_delete_file(dir / "missing.png")));
  EXPECT_FALSE(fs::exists(dir / "missing.png"));

  const fs::path big = dir / "big.png";
  quorva::testing::write_file(big, std::string(200000, 'x'));
  // A hard link shows what was written before the unlink.
  fs::create_hard_link(big, dir / "witness");
  EXPECT_TRUE(run(rt, rio::secure_delete_file(big)));
  EXPECT_FALSE(fs::exists(big));
  // The length is unchanged and each byte is zero, so the data was overwritten in place and not
  // merely cut off.
  EXPECT_EQ(quorva::testing::read_file(dir / "witness"), std::string(200000, '\0'));

  quorva::testing::write_file(dir / "empty.png", "");
  EXPECT_TRUE(run(rt, rio::secure_delete_file(dir / "empty.png")));
  EXPECT_FALSE(fs::exists(dir / "empty.png"));

  // Read-only: removed without being written.
  quorva::testing::write_file(dir / "ro.png", "secret");
  fs::create_hard_link(dir / "ro.png", dir / "ro-witness");
  fs::permissions(dir / "ro.png", fs::perms::owner_read);
  // Root may write regardless of mode bits, so the read-only case cannot be produced when the
  // tests run as root.
  if (::geteuid() != 0) {
    EXPECT_TRUE(run(rt, rio::secure_delete_file(dir / "ro.png")));
    EXPECT_FALSE(fs::exists(dir / "ro.png"));
    EXPECT_EQ(quorva::testing::read_file(dir / "ro-witness"), "secret");
  }

  // A directory is not a file to remove.
  fs::create_directories(dir / "sub");
  // The refusal must come back as an error and leave the directory standing, even though this one
  // is empty and could be removed.
  const auto on_dir = run(rt, rio::secure_delete_file(dir / "sub"));
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(on_dir.error().kind(), ImageBackendError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));

  // A link is removed; its target is never written through it.
  quorva::testing::write_file(dir / "target.png", "keep me");
  fs::create_symlink(dir / "target.png", dir / "link.png");
  EXPECT_TRUE(run(rt, rio::secure_delete_file(dir / "link.png")));
  EXPECT_FALSE(fs::is_symlink(dir / "link.png"));
  EXPECT_EQ(quorva::testing::read_file(dir / "target.png"), "keep me");
}

TEST(OutputId, ThirtyTwoFreshHexDigits) {
  const auto a = rio::new_output_id();
  const auto b = rio::new_output_id();
  // MatchesRegex must match the whole string, so this also fixes the length at 32 and rules out
  // capitals and dashes.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
}

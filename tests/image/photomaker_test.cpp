/*
 * Tests the pieces around a PhotoMaker run: cleaning run ids, putting the trigger word into a
 * prompt, choosing the anchor backend from the installed models, and removing the reference images
 * afterwards. The clean-up test follows one run directory through each way a run can end, awaited,
 * dropped on a plain thread, dropped on a runtime worker, or moved. In the first three it reads a
 * hard link kept outside the directory, because deleting a file would not show whether its
 * contents were overwritten.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "image/image_test_home.hpp"
#include "image/photomaker.hpp"
#include "image/sidecar.hpp"
#include "runtime/io_runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace pm = quorva::image::photomaker;
using pm::AnchorBackend;
using quorva::image::state::ImageModelKind;
using quorva::testing::ImageHome;
using namespace std::chrono_literals;

namespace {

// Waits on the calling thread for the coroutine's result, so it must not be called from a worker
// of rt.
template <class T>
T run(quorva::runtime::IoRuntime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// A run directory holding a reference image; a hard link outside it shows whether the bytes were wiped.
fs::path make_run_dir(const ImageHome& h, const std::string& id, const std::string& witness) {
  const fs::path dir = pm::photomaker_runs_dir() / pm::sanitize_run_id(id);
  fs::create_directories(dir);
  quorva::testing::write_file(dir / "ref.png", "face pixels");
  // Both names share the same data on disk. Once the run directory is gone, the link still shows
  // what was last written into the file. Hard links need both paths on one file system.
  fs::create_hard_link(dir / "ref.png", h.home().app_data() / witness);
  return dir;
}

}  // namespace

TEST(PhotoMakerRuns, RunIds) {
  // Letters, digits, dashes and underscores survive. Colons, dots and slashes are dropped, so an
  // id cannot climb out of the runs folder; the length is capped at 64, and an id with nothing
  // left becomes "anon".
  EXPECT_EQ(pm::sanitize_run_id("gen_2024-01-01T10:00:00Z"), "gen_2024-01-01T100000Z");
  EXPECT_EQ(pm::sanitize_run_id(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(pm::sanitize_run_id("../../etc"), "etc");
  EXPECT_EQ(pm::sanitize_run_id("!!::.."), "anon");
  EXPECT_EQ(pm::sanitize_run_id(""), "anon");
}

TEST(PhotoMakerRuns, TriggerWords) {
  // "img" goes after the first whole class word, so "chairman" does not count and "GIRL_1" is
  // passed over for "Boy". Without a class word the prompt gets "person img, " in front, or just
  // "person img" when it is blank. "woman imgs" still needs the trigger, since "imgs" is a
  // different word.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"portrait of a woman in a red coat", "portrait of a woman img in a red coat"},
      {"a man and a woman", "a man img and a woman"},
      {"a chairman at his desk", "person img, a chairman at his desk"},
      {"   ", "person img"},
      {"", "person img"},
      {"  \tstudio light", "person img, studio light"},
      {"A Woman img, studio light", "A Woman img, studio light"},
      {"woman imgs", "woman img imgs"},
      {"GIRL_1 with a Boy", "GIRL_1 with a Boy img"},
  };
  for (const auto& [prompt, want] : cases) {
    EXPECT_EQ(pm::ensure_photomaker_trigger(prompt), want) << prompt;
    EXPECT_TRUE(pm::prompt_has_photomaker_trigger(pm::ensure_photomaker_trigger(prompt))) << prompt;
  }
  EXPECT_FALSE(pm::prompt_has_photomaker_trigger("superman img"));
  // Punctuation around the pair does not hide it, so weighted prompts are recognised.
  EXPECT_TRUE(pm::prompt_has_photomaker_trigger("(person img:1.2)"));
}

TEST(PhotoMakerRuns, FamilyAndAnchorRoute) {
  ImageHome h;
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), std::nullopt), AnchorBackend::None);
  h.model("sd_xl_base_1.0.safetensors");
  EXPECT_EQ(pm::resolve_active_family(h.paths(), std::nullopt), ImageModelKind::StableDiffusionXl);
  // An SDXL model alone is not enough; the route opens once the weights file exists and closes
  // again when it is removed.
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), std::nullopt), AnchorBackend::None);
  quorva::testing::write_file(pm::photomaker_v1_path(), "weights");
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), std::nullopt), AnchorBackend::PhotoMakerV1);
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), "sd_xl_base_1.0"), AnchorBackend::PhotoMakerV1);
  fs::remove(pm::photomaker_v1_path());
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), "sd_xl_base_1.0"), AnchorBackend::None);

  // Its kind comes from its catalog label (the name alone is no strong Flux mark).
  const auto kontext = h.model("flux1-kontext-dev-Q8_0.gguf");
  ASSERT_TRUE(quorva::image::sidecar::write_civitai_sidecar(kontext, {1, 2, std::string("Flux.1 D"), std::nullopt, {}}));
  h.model("flux1-dev.safetensors");
  h.model("v1-5-pruned-emaonly.safetensors");
  // With more than one model and no id there is no single answer, so the family is empty and the
  // anchor falls back to None.
  EXPECT_EQ(pm::resolve_active_family(h.paths(), std::nullopt), std::nullopt);  // several installed
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), std::nullopt), AnchorBackend::None);
  // This route works although the PhotoMaker weights were removed above. A plain Flux model gets
  // None.
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), "flux1-kontext-dev-Q8_0"), AnchorBackend::FluxKontextRef);
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), "flux1-dev"), AnchorBackend::None);
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), "v1-5-pruned-emaonly"), AnchorBackend::None);
  EXPECT_EQ(pm::resolve_anchor_backend(h.paths(), "not-installed"), AnchorBackend::None);
}

TEST(PhotoMakerRuns, EndingARunWipesItsFilesWhereverItEnds) {
  ImageHome h;
  quorva::runtime::IoRuntime rt(2);

  {  // Awaited clean-up.
    pm::PhotoMakerRun r(make_run_dir(h, "awaited", "w1"), &rt);
    // Copied first, because cleanup() empties the run's own path.
    const auto dir = r.dir();
    run(rt, r.cleanup());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(r.dir().empty());
    // "face pixels" is 11 bytes, and the file keeps that length with zeros in place of the text.
    EXPECT_EQ(quorva::testing::read_file(h.home().app_data() / "w1"), std::string(11, '\0'));
  }
  {  // Dropped on a plain thread: gone, wiped, before the drop returns.
    const auto dir = make_run_dir(h, "plain", "w2");
    { pm::PhotoMakerRun r(dir, &rt); }
    // Checked without waiting, since the destructor does the work itself on this thread.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(quorva::testing::read_file(h.home().app_data() / "w2"), std::string(11, '\0'));
  }
  {  // Dropped on a worker of the run time: returns at once, the clean-up follows there.
    const auto dir = make_run_dir(h, "worker", "w3");
    // Tells the test thread that the destructor has returned on the worker. It says nothing about
    // the clean-up, which may still be under way.
    std::promise<void> dropped;
    asio::post(rt.executor(), [&] {
      { pm::PhotoMakerRun r(dir, &rt); }
      dropped.set_value();
    });
    dropped.get_future().get();
    // Polls for up to 500 * 10 ms, five seconds, and goes on as soon as the directory is gone.
    for (int i = 0; i < 500 && fs::exists(dir); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(quorva::testing::read_file(h.home().app_data() / "w3"), std::string(11, '\0'));
  }
  {  // A moved-from run owns nothing; the directory is removed once.
    const auto dir = make_run_dir(h, "moved", "w4");
    // A null runtime is accepted here. The move must empty the source's path, or both destructors
    // would go for the same directory.
    pm::PhotoMakerRun a(dir, nullptr);
    pm::PhotoMakerRun b(std::move(a));
    EXPECT_TRUE(a.dir().empty());
    EXPECT_TRUE(fs::exists(dir));
  }
  // A missing directory is no failure.
  run(rt, pm::cleanup_run_dir(pm::photomaker_runs_dir() / "never-made"));
}

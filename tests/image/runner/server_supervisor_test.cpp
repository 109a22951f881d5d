// The resident image server against the sd-server stand-in (from standin_dir()): discovery, command
// line, warm, same-model shortcut, switch, readiness failures, busy port, crash and reap, teardown during a
// warm, the settle wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "image/asset_path.hpp"
#include "image/photomaker.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/runner/sd_server_fixture.hpp"
#include "support/gpu_tools.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
namespace ss = quorva::image::runner::server_supervisor;
using quorva::image::ImageBackendError;
using quorva::image::state::ImageModelKind;
using quorva::testing::eventually;
using quorva::testing::LogCapture;
using quorva::testing::process_alive;
using quorva::testing::run_io;
using Kind = ImageBackendError::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

namespace {

// Drives the resident server through its life: found on disk, started by a warm, kept for the same
// model, replaced on a switch, reaped after a crash and torn down. A warm marks its model as
// warming, starts a child and waits until it answers. The tests judge the outcome by warm_state,
// is_warm_for, the log and the record file, which gives the child's pid. A warm that fails must
// leave the state idle and no child running. Timeouts live in the context's endpoints, so a test
// changes them before the warm they are meant for.
class ServerSupervisorTest : public quorva::testing::SdServerTest {};

TEST_F(ServerSupervisorTest, DiscoveryTakesTheVariableThenTheImageBinFolder) {
  const auto bin = quorva::image::asset_path::image_runner_dir() / "sd-server";

  EXPECT_EQ(ss::discover_server_binary(*image_), quorva::testing::sd_server_standin());

  // A variable naming a missing file falls through to the folders; a folder called sd-server is no program.
  set_env("QUORVA_IMAGE_SERVER", (home_.home().home() / "gone" / "sd-server").string());
  // Makes a folder at the very path where the program would be, so a mere check that the path
  // exists would be fooled.
  fs::create_directories(bin);
  EXPECT_EQ(ss::discover_server_binary(*image_), std::nullopt);
  EXPECT_FALSE(ss::server_lane_available(*image_));
  // fs::remove deletes a folder only if it is empty; this frees the name for the file written
  // next.
  fs::remove(bin);
  quorva::testing::write_file(bin, "#!/bin/sh\n");
  EXPECT_EQ(ss::discover_server_binary(*image_), bin);
  EXPECT_TRUE(ss::server_lane_available(*image_));

  set_env("QUORVA_IMAGE_SERVER", "");
  EXPECT_EQ(ss::discover_server_binary(*image_), bin);
}

TEST_F(ServerSupervisorTest, CommandLinePerModelKind) {
  const auto sd = model("sd15.safetensors");
  const auto loras = quorva::image::asset_path::loras_dir(home_.paths()).string();
  const std::string port = std::to_string(port_);

  // Building the arguments starts no process; it only looks at the files on disk, so the list can
  // be compared whole and in order.
  auto args = ss::build_server_args(home_.paths(), "sd15", ImageModelKind::StableDiffusion, sd, port_);
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("-m", sd.string(), "--diffusion-fa", "--lora-model-dir", loras, "--listen-ip",
                                 "127.0.0.1", "--listen-port", port));

  const auto flux = model("flux1-dev.safetensors");
  auto missing = ss::build_server_args(home_.paths(), "flux1-dev", ImageModelKind::Flux, flux, port_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::FluxCompanionsMissing);
  // Missing parts are named in a fixed order, joined by commas without blanks. The checks below
  // rely on that order.
  EXPECT_EQ(missing.error().missing_slots(), "vae,clip_l,t5xxl");

  // Adding one companion takes just its own slot off the list: "vae,clip_l,t5xxl" becomes
  // "clip_l,t5xxl". The folder is searched again on each call, so a file installed later is found.
  const auto vae = model("ae.safetensors");
  missing = ss::build_server_args(home_.paths(), "flux1-dev", ImageModelKind::Flux, flux, port_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().missing_slots(), "clip_l,t5xxl");

  const auto clip = model("clip_l.safetensors");
  const auto t5 = model("t5xxl_fp16.safetensors");
  args = ss::build_server_args(home_.paths(), "flux1-dev", ImageModelKind::Flux, flux, port_);
  ASSERT_TRUE(args);
  // A Flux model goes in as --diffusion-model and not as -m, as its VAE and text encoders are
  // separate files with flags of their own.
  EXPECT_THAT(*args, ElementsAre("--diffusion-model", flux.string(), "--vae", vae.string(), "--clip_l", clip.string(),
                                 "--t5xxl", t5.string(), "--clip-on-cpu", "--diffusion-fa", "--lora-model-dir", loras,
                                 "--listen-ip", "127.0.0.1", "--listen-port", port));

  // An SDXL model with the PhotoMaker weights in place loads them.
  const auto xl = model("sdxl-base.safetensors");
  quorva::testing::ImageHome::put(quorva::image::photomaker::photomaker_v1_path());
  args = ss::build_server_args(home_.paths(), "sdxl-base", ImageModelKind::StableDiffusionXl, xl, port_);
  ASSERT_TRUE(args);
  // Only the first five arguments are compared, up to the weights' path; the LoRA folder and the
  // listen flags are covered by the full lists above.
  EXPECT_THAT(std::vector<std::string>(args->begin(), args->begin() + 5),
              ElementsAre("-m", xl.string(), "--diffusion-fa", "--photo-maker",
                          quorva::image::photomaker::photomaker_v1_path().string()));
}

TEST_F(ServerSupervisorTest, ResolvesTheInstalledModelForAWarm) {
  const auto path = model("sdxl-base.safetensors");
  // The id may carry the file's extension here, unlike in is_warm_for, which wants the exact id.
  auto found = ss::resolve_model_for_warm(home_.paths(), "sdxl-base.safetensors");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, path);
  // The model file holds nothing but the word "model", so the kind has to come from its name.
  EXPECT_EQ(found->second, ImageModelKind::StableDiffusionXl);
  EXPECT_FALSE(ss::resolve_model_for_warm(home_.paths(), "other"));
}

TEST_F(ServerSupervisorTest, WarmStartsTheServerAndTheSameModelIsAShortcut) {
  LogCapture logs;
  const auto path = model("sd15.safetensors");
  ASSERT_TRUE(warm("sd15", path));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::warm);
  // A finished warm also clears the marker that names the model being warmed.
  EXPECT_FALSE(ss::warming_model_id(*image_));
  EXPECT_TRUE(run_io(ss::is_warm_for(image_, "sd15")));
  // Ids are compared byte for byte here.
  EXPECT_FALSE(run_io(ss::is_warm_for(image_, "sd15.safetensors")));
  EXPECT_EQ(logs.count("resident image server warm — model loaded, ready to serve"), 1U);
  EXPECT_EQ(logs.field_of("resident image server warm — model loaded, ready to serve", "port"), std::to_string(port_));

  const auto first = record();
  ASSERT_TRUE(first);
  // The port is the last argument because --listen-port closes the command line.
  EXPECT_EQ((*first)["argv"].back(), std::to_string(port_));
  // Made canonical because the library path uses the program's real folder; through a symbolic
  // link the two texts would differ.
  const std::string program_dir = fs::canonical(quorva::testing::sd_server_standin().parent_path()).string();
  EXPECT_THAT((*first)["env"].value("LD_LIBRARY_PATH", ""), StartsWith(program_dir));
  const int pid = recorded_pid();
  EXPECT_TRUE(process_alive(pid));

  logs.clear();
  // A child writes this file when it starts. With the file deleted, its return would give away a
  // second process, which is why the pid was read beforehand.
  fs::remove(record_);
  ASSERT_TRUE(warm("sd15", path));
  EXPECT_FALSE(record()) << "no second process";
  EXPECT_FALSE(logs.has("image model switch — respawning resident server"));
  EXPECT_EQ(logs.count("resident image server warm — model loaded, ready to serve"), 0U);
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::warm);
}

TEST_F(ServerSupervisorTest, SwitchReplacesTheServerAndAFailedSwitchLeavesNothing) {
  LogCapture logs;
  ASSERT_TRUE(warm("a-sd", model("a-sd.safetensors")));
  // Must be read before the next warm, whose child overwrites the record.
  const int a = recorded_pid();
  ASSERT_TRUE(warm("b-sd", model("b-sd.safetensors")));
  const int b = recorded_pid();
  EXPECT_NE(a, b);
  EXPECT_TRUE(logs.has("image model switch — respawning resident server"));
  EXPECT_TRUE(eventually([&] { return !process_alive(a); }));
  EXPECT_TRUE(run_io(ss::is_warm_for(image_, "b-sd")));
  EXPECT_FALSE(run_io(ss::is_warm_for(image_, "a-sd")));

  // C never answers: B is gone too, and the state is idle.
  auto& ep = image_->endpoints;
  // Lowered from the fixture's 5 seconds, so the server that does not answer costs the test less
  // than one.
  ep.image_server_ready_timeout = std::chrono::milliseconds(800);
  auto failed = warm("c-sd", model("c-sd.safetensors", "behavior=hang"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::EngineUnavailable);
  // The child writes its record before it would answer, so even one that does not become ready has
  // a pid to check.
  const int c = recorded_pid();
  // The old server is stopped before the new one has proved itself, so a failed switch cannot fall
  // back to B.
  EXPECT_TRUE(eventually([&] { return !process_alive(b) && !process_alive(c); }));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
  EXPECT_FALSE(run_io(ss::is_warm_for(image_, "b-sd")));
  EXPECT_TRUE(logs.has("resident server failed to become ready — killing + falling back to CLI"));
}

TEST_F(ServerSupervisorTest, ReadinessWaitsThroughRefusalsAndBusyAnswersUntilTheDeadline) {
  // Connections refused during a 300 ms load, then 503 for 400 ms: ready within the 5 s deadline.
  ASSERT_TRUE(warm("slow-sd", model("slow-sd.safetensors", "load_ms=300;behavior=unready;unready_ms=400")));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::warm);
  // Empties the slot, so the next warm is a fresh start and not a switch.
  run_io(ss::teardown(image_));

  // 503 well past the deadline: not ready, the child is killed.
  auto& ep = image_->endpoints;
  ep.image_server_ready_timeout = std::chrono::milliseconds(500);
  // 60,000 ms of busy answers against a deadline of 500 ms: a 503 shows that something listens,
  // but must not count as ready.
  auto failed = warm("late-sd", model("late-sd.safetensors", "behavior=unready;unready_ms=60000"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::EngineUnavailable);
  const int pid = recorded_pid();
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
}

TEST_F(ServerSupervisorTest, AServerThatExitsWhileLoadingEndsTheWaitAtOnce) {
  auto& ep = image_->endpoints;
  // Set far above the time the exit takes, so that waiting out the deadline and noticing the exit
  // give clearly different durations.
  ep.image_server_ready_timeout = std::chrono::seconds(120);
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  auto failed = warm("broken-sd", model("broken-sd.safetensors", "behavior=load_fail"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::EngineUnavailable);
  // Far below the 120 s deadline: the exit was noticed, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The log tells the two failures apart: the outcome here is an exited child and not a passed
  // deadline.
  EXPECT_EQ(logs.field_of("resident server failed to become ready — killing + falling back to CLI", "outcome"),
            "child_exited");
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
}

TEST_F(ServerSupervisorTest, ABusyPortFailsTheWarmWithoutStartingAProcess) {
  boost::asio::io_context io;
  // The constructor opens, binds and listens, which is enough to hold the port; the io_context
  // need not run. The acceptor must stay in scope until the warm has returned.
  boost::asio::ip::tcp::acceptor squatter(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
  LogCapture logs;
  auto failed = warm("sd15", model("sd15.safetensors"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::EngineUnavailable);
  // The port is checked before the spawn, so no child ever writes a record.
  EXPECT_FALSE(record()) << "nothing was started";
  EXPECT_EQ(logs.field_of("image server port is taken by another program — resident lane disabled", "port"),
            std::to_string(port_));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
}

TEST_F(ServerSupervisorTest, ACrashedServerIsReapedAndTheNextWarmStartsAFreshOne) {
  LogCapture logs;
  const auto path = model("sd15.safetensors");
  ASSERT_TRUE(warm("sd15", path));
  const int first = recorded_pid();
  // Kills the child behind the supervisor's back, so the slot still names a server that is gone.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Without this wait the next warm could still find the process alive and take the shortcut.
  ASSERT_TRUE(eventually([&] { return !process_alive(first); }));

  // The same-model shortcut does not keep a dead server.
  ASSERT_TRUE(warm("sd15", path));
  const int second = recorded_pid();
  EXPECT_NE(first, second);
  EXPECT_TRUE(logs.has("resident image server exited unexpectedly — clearing slot"));

  // reap_if_dead clears the slot and wakes a settle waiter.
  logs.clear();
  // Taken before the kill, because a watcher reports only changes made after its creation.
  auto watcher = image_->server.warm_settled.watch();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(second); }));
  run_io(ss::reap_if_dead(image_));
  // Someone waiting for the settle must also wake when the server dies, or the wait would run to
  // its time limit.
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_TRUE(logs.has("resident image server exited unexpectedly — clearing slot"));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
  EXPECT_FALSE(run_io(ss::is_warm_for(image_, "sd15")));

  // A live server is left alone.
  ASSERT_TRUE(warm("sd15", path));
  run_io(ss::reap_if_dead(image_));
  EXPECT_TRUE(run_io(ss::is_warm_for(image_, "sd15")));
}

TEST_F(ServerSupervisorTest, TeardownDuringAWarmKeepsTheNewServerOut) {
  // The 1,500 ms load keeps the warm unfinished while the teardown runs.
  const auto path = model("slow-sd.safetensors", "load_ms=1500");
  // The two steps of warm() are written out, because that helper would block this thread until the
  // warm is over.
  ss::begin_warming(*image_, "slow-sd");
  auto pending = boost::asio::co_spawn(
      quorva::testing::sd_server_runtime().executor(),
      ss::warm_for_model(image_, "slow-sd", path, ImageModelKind::StableDiffusion, std::nullopt, context()),
      boost::asio::use_future);
  // recorded_pid gives -1 until the child has written its record, so a positive value means that
  // there is a process to tear down.
  ASSERT_TRUE(eventually([&] { return recorded_pid() > 0; }));
  const int pid = recorded_pid();
  run_io(ss::teardown(image_));

  auto result = pending.get();
  ASSERT_FALSE(result);
  // Cancelled and not EngineUnavailable: the caller can tell a warm that was called off from a
  // server that would not start.
  EXPECT_EQ(result.error().kind(), Kind::Cancelled);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  // The warm was under way when the slot was emptied; it must not put its server there afterwards.
  EXPECT_FALSE(run_io(ss::is_warm_for(image_, "slow-sd")));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
}

TEST_F(ServerSupervisorTest, TeardownAndTheBlockingTeardownEmptyTheSlot) {
  LogCapture logs;
  ASSERT_TRUE(warm("sd15", model("sd15.safetensors")));
  int pid = recorded_pid();
  run_io(ss::teardown(image_));
  EXPECT_TRUE(logs.has("tearing down resident image server"));
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);

  // The slot is empty again after the first teardown, so this starts a new child and its pid must
  // be read anew.
  ASSERT_TRUE(warm("sd15", model("sd15.safetensors")));
  pid = recorded_pid();
  // Takes the context by reference and returns no awaitable: the caller's own thread waits until
  // the work is done.
  ss::teardown_blocking(*image_);  // this test's thread is outside the run time, as the quit path's is
  EXPECT_TRUE(logs.has("resident image server killed during desktop shutdown"));
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_FALSE(run_io(ss::is_warm_for(image_, "sd15")));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
}

TEST_F(ServerSupervisorTest, NoProgramFailsEveryWarmAndLogsOnce) {
  set_env("QUORVA_IMAGE_SERVER", "");
  LogCapture logs;
  const auto path = model("sd15.safetensors");
  // The second round must fail just as the first did; only the log line is held back.
  for (int i = 0; i < 2; ++i) {
    auto failed = warm("sd15", path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::EngineUnavailable);
    EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
  }
  EXPECT_EQ(logs.count("no sd-server binary discoverable — resident lane disabled, using CLI lane"), 1U);
  // The once is the context's: another context (another state) says it again.
  image_ = quorva::image::make_context(image_->endpoints);
  EXPECT_FALSE(warm("sd15", path));
  EXPECT_EQ(logs.count("no sd-server binary discoverable — resident lane disabled, using CLI lane"), 2U);
}

TEST_F(ServerSupervisorTest, AFluxModelWithoutCompanionsStartsNothing) {
  // The kind is passed outright, since the helper would otherwise warm the model as
  // StableDiffusion.
  auto failed = warm("flux1-dev", model("flux1-dev.safetensors"), ImageModelKind::Flux);
  ASSERT_FALSE(failed);
  // The whole error is compared, so both its kind and its list of slots must match.
  EXPECT_EQ(failed.error(), ImageBackendError::flux_companions_missing("vae,clip_l,t5xxl"));
  // The companions are checked while the command line is built, before there is a process.
  EXPECT_FALSE(record());
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);
}

TEST_F(ServerSupervisorTest, TheMemoryVerdictOnlyLogsAndTheWarmGoesOn) {
  quorva::testing::GpuToolDir tools;
  auto ctx = context();
  // The plain context() points the tool search at an empty folder. These endpoints lead to a
  // folder where the test puts its own nvidia-smi.
  ctx.llm_endpoints = tools.endpoints();
  const auto path = model("sd15.safetensors");
  struct Case {
    std::string gpus;
    std::string message;
  };
  // The first figure is the card's total memory: 24,576 has room for the model and the headroom,
  // 1,024 has not. The second case must still end warm, as the verdict only advises.
  const Case cases[] = {
      {"24576|20000|4576|NVIDIA GeForce RTX 4090\n", "warm-time OOM-guard: budget fits — proceeding to spawn"},
      {"1024|1000|24|NVIDIA GeForce GT 710\n",
       "warm-time budget: LLM + image + headroom exceed total VRAM — proceeding anyway (advisory, user-accepted "
       "risk)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    tools.install_answer("nvidia-smi", c.gpus);
    LogCapture logs;
    ss::begin_warming(*image_, "sd15");
    // Called without warm(), which would use the plain context and so miss the installed tool.
    ASSERT_TRUE(
        run_io(ss::warm_for_model(image_, "sd15", path, ImageModelKind::StableDiffusion, std::nullopt, ctx)));
    EXPECT_TRUE(logs.has(c.message));
    EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::warm);
    // The model is the same in both cases; left running, the server would be kept by the shortcut
    // and the second would start nothing.
    run_io(ss::teardown(image_));
  }
}

TEST_F(ServerSupervisorTest, SettleWaitEndsOnTheSettleTheTimeOrAnotherModel) {
  LogCapture logs;
  // Another model warming: no wait.
  ss::begin_warming(*image_, "other");
  run_io(ss::await_warm_settle_for(image_, "sd15", std::chrono::seconds(30)));

  // This model warming and nobody settling: the wait ends at its deadline, silently; the warning is for a
  // deadline found passed when looking.
  ss::begin_warming(*image_, "sd15");
  run_io(ss::await_warm_settle_for(image_, "sd15", std::chrono::milliseconds(200)));
  EXPECT_FALSE(logs.has("await_warm_settle timed out — proceeding on current warm verdict"));
  // With a limit of 0 ms the deadline has already passed at the first look, which is the case that
  // warns.
  run_io(ss::await_warm_settle_for(image_, "sd15", std::chrono::milliseconds(0)));
  EXPECT_TRUE(logs.has("await_warm_settle timed out — proceeding on current warm verdict"));

  // Settled from elsewhere while waiting: back at once, no warning.
  logs.clear();
  auto waiting = boost::asio::co_spawn(quorva::testing::sd_server_runtime().executor(),
                                       ss::await_warm_settle_for(image_, "sd15", std::chrono::seconds(60)),
                                       boost::asio::use_future);
  // Still pending after 100 ms, which shows that the call really waits before the settle is sent.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Called from the test's thread while the waiter is suspended on the run time, so the wake-up
  // has to cross threads.
  ss::settle_warming(*image_);
  // 30 seconds is less than the waiter's own 60, so being ready by then means that the settle
  // ended the wait and not the deadline.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(logs.has("await_warm_settle timed out — proceeding on current warm verdict"));
  EXPECT_EQ(ss::warm_state(*image_), ss::ImageWarmState::idle);

  // The same model named with its file's extension is still this model: the wait holds until the settle.
  ss::begin_warming(*image_, "sd15.safetensors");
  auto same_model = boost::asio::co_spawn(quorva::testing::sd_server_runtime().executor(),
                                          ss::await_warm_settle_for(image_, "sd15", std::chrono::seconds(60)),
                                          boost::asio::use_future);
  EXPECT_EQ(same_model.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ss::settle_warming(*image_);
  EXPECT_EQ(same_model.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace

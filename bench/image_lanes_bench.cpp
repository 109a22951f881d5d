// What a generation lane adds per image beyond the runner's own work, with zero step time and a 1024×1024
// PNG: the sd-cli lane (spawn with its pumps, the progress loop, the exit classification and the output
// check) against the stand-in run bare (posix_spawn and wait), target under 100 ms added; the warm server
// lane (LoRA list, body, exchange, base64 decode, file write) against the same txt2img posted bare over one
// plain connection, target under 30 ms added. The counter "added_ms" is a lane's mean minus its bare
// run's mean in the same process.
// area: image
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "image/endpoints.hpp"
#include "image/runner/prepared_generation.hpp"
#include "image/runner/server_lane.hpp"
#include "image/runner/server_supervisor.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "image/runner.hpp"
#include "runtime/io_runtime.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"
#include "google_figures.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorva;

// Size and step count are shared by plan() and prepared(), so all four benchmarks ask for the same
// image.
constexpr std::uint32_t kSide = 1024;
constexpr std::uint32_t kSteps = 4;

// home must stay the first member, because the initialiser of model already calls home.app_data().
struct Setup {
  testing::TempHome home;
  fs::path model = home.app_data() / "image" / "models" / "sd15-bench.safetensors";
  fs::path standin = testing::standin_dir() / "sd-cli";
  Setup() {
    fs::create_directories(model.parent_path());
    testing::write_file(model, std::string(64, '\0'));
  }
};

// Built on the first call and not during static initialisation, so the temporary home appears only
// when a benchmark needs it.
Setup& setup() {
  static Setup s;
  return s;
}

// n makes the output name unique. The bare run counts from 0 and the lane from 1000, so their
// files cannot collide at 20 iterations each.
image::runner::OneShotPlan plan(int n) {
  image::runner::OneShotPlan p;
  p.model = {"sd15-bench", setup().model, std::nullopt, image::state::ImageModelKind::StableDiffusion};
  p.request.prompt = "a lighthouse";
  p.request.width = kSide;
  p.request.height = kSide;
  p.request.steps = kSteps;
  p.prompt = p.request.prompt;
  p.seed = 1;
  p.output_id = "bench" + std::to_string(n);
  p.output_path = setup().home.app_data() / "image" / "outputs" / (p.output_id + ".png");
  return p;
}

// Written by BM_SdCliBare and read by BM_SdCliLane. It is 0 until the bare run has finished, so a
// lane selected alone by a filter reports its whole mean as added time.
double bare_mean_ms = 0;

void BM_SdCliBare(benchmark::State& state) {
  auto& s = setup();
  int n = 0;
  std::chrono::duration<double, std::milli> total{};
  for (auto _ : state) {
    const auto p = plan(n++);
    // The arguments come from the builder in the runner's own namespace, so the bare process gets
    // a real command line and not a hand-written copy.
    auto args = image::runner::build_cli_args(config::DownloadPaths::defaults(), p);
    std::vector<std::string> argv_text{s.standin.string()};
    argv_text.insert(argv_text.end(), args->begin(), args->end());
    std::vector<char*> argv;
    // argv points into the strings of argv_text, so that vector must not change from here until
    // the spawn. posix_spawn needs the closing null pointer.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 go to /dev/null, so the bare run has no pipes to read and the cost of
    // the pumps shows up only in the lane.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The clock stops once the child has been reaped, so the time covers its whole life from spawn
    // to exit.
    total += std::chrono::steady_clock::now() - t0;
    posix_spawn_file_actions_destroy(&actions);
    std::error_code ec;
    // Removed outside the measured span, so images do not pile up.
    fs::remove(p.output_path, ec);
  }
  bare_mean_ms = total.count() / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = bare_mean_ms;
}
BENCHMARK(BM_SdCliBare)->Unit(benchmark::kMillisecond)->Iterations(bench::pick(20, 2));

void BM_SdCliLane(benchmark::State& state) {
  auto& s = setup();
  // The runtime and the runner are created once, before the loop, so their construction is not
  // charged to an image.
  runtime::IoRuntime rt(2);
  const image::runner::StableDiffusionCppRunner runner{s.standin};
  int n = 1000;
  std::chrono::duration<double, std::milli> total{};
  for (auto _ : state) {
    auto p = plan(n++);
    // Copied before p is moved into the coroutine, because the path is still needed for the
    // removal.
    const auto out = p.output_path;
    const auto t0 = std::chrono::steady_clock::now();
    auto result =
        asio::co_spawn(rt.executor(),
                       runner.generate_one_shot(std::move(p), std::nullopt, {}, nullptr,
                                                config::DownloadPaths::defaults(), image::Endpoints{}),
                       asio::use_future)
            .get();
    total += std::chrono::steady_clock::now() - t0;
    if (!result) state.SkipWithError("generation failed");
    std::error_code ec;
    fs::remove(out, ec);
  }
  const double mean = total.count() / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = mean;
  // For example, a lane mean of 130 ms over a bare mean of 50 ms gives 80 ms added, within the
  // target of 100.
  state.counters["added_ms"] = mean - bare_mean_ms;
  state.counters["bare_ms"] = bare_mean_ms;
}
BENCHMARK(BM_SdCliLane)->Unit(benchmark::kMillisecond)->Iterations(bench::pick(20, 2));
const bool declared_cli = bench::declare({.run = "BM_SdCliLane", .name = "image_lanes.sd_cli_added", .counter = "added_ms",
                                          .unit = "ms", .target = "<100", .anchor_counter = "bare_ms"});

// The sd-server stand-in, warm for the bench model on a free port, kept for the whole process.
struct Server {
  // Kept until exit, as the resident slot that holds the server's child is.
  runtime::IoRuntime& rt = *new runtime::IoRuntime(2);
  image::ImageHandle image = image::make_context();
  std::uint16_t port = 0;
  // Stays false when no port is found or the warm-up fails. The server benchmarks check it and
  // skip with an error instead of timing a server that is not there.
  bool warm = false;
  Server() {
    // Creates the temporary home and the model file first, since the download paths and the
    // warm-up below rely on them.
    setup();
    ::setenv("QUORVA_IMAGE_SERVER", (testing::standin_dir() / "sd-server").c_str(), 1);
    auto free = llm::server::spawn::proc_table::pick_free_loopback_port();
    if (!free) return;
    port = *free;
    // The port must be in the endpoints before the warm-up starts. The bare client later connects
    // to the same one.
    image->endpoints.image_server_port = port;
    image->endpoints.image_server_ready_timeout = std::chrono::seconds(20);
    namespace sup = image::runner::server_supervisor;
    sup::begin_warming(*image, "sd15-bench");
    sup::WarmContext context;
    context.settings.download_paths = config::DownloadPaths::defaults();
    // get() blocks the constructor until the warm-up ends, so neither the server's start nor its
    // model load falls into a timed request.
    auto warmed = asio::co_spawn(rt.executor(),
                                 sup::warm_for_model(image, "sd15-bench", setup().model,
                                                     image::state::ImageModelKind::StableDiffusion,
                                                     std::nullopt, context),
                                 asio::use_future)
                      .get();
    warm = warmed.has_value();
  }
};

// The first server benchmark pays for the construction; later calls, including the lane's, reuse
// the same warm process.
Server& server() {
  static Server s;
  return s;
}

// Describes the same request as plan(), with only the output file depending on n. The bare run
// uses 0 for its body and the lane counts from 1.
image::runner::PreparedGeneration prepared(int n) {
  image::runner::PreparedGeneration p;
  p.model_id = "sd15-bench";
  p.kind = image::state::ImageModelKind::StableDiffusion;
  p.prompt = "a lighthouse";
  p.width = kSide;
  p.height = kSide;
  p.steps = kSteps;
  p.cfg_scale = 7.0F;
  p.seed = 1;
  p.output_path = setup().home.app_data() / "image" / "outputs" / ("server" + std::to_string(n) + ".png");
  return p;
}

// The server counterpart of bare_mean_ms, with the same dependence on the bare run coming first.
double server_bare_mean_ms = 0;

void BM_ServerBare(benchmark::State& state) {
  auto& s = server();
  if (!s.warm) {
    state.SkipWithError("the sd-server stand-in did not become warm");
    return;
  }
  // One client serves all the posts, so building it is not part of a measured request.
  httplib::Client client("127.0.0.1", s.port);
  // The stand-in's run takes seconds on a loaded machine; the library's five-second read limit would turn
  // a slow answer into a failure. The figure is the time taken, however long.
  client.set_read_timeout(std::chrono::minutes(5));
  // Built once, outside the loop, with the builder from the lane's own namespace. Building the
  // body therefore counts as lane overhead and not as bare time.
  const std::string body = image::runner::server_lane::build_txt2img_body(prepared(0), std::nullopt).to_json();
  std::chrono::duration<double, std::milli> total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = client.Post("/sdapi/v1/txt2img", body, "application/json");
    total += std::chrono::steady_clock::now() - t0;
    // res is empty when no answer arrived, so it has to be tested before the status is read.
    if (!res || res->status != 200) state.SkipWithError("txt2img failed");
  }
  server_bare_mean_ms = total.count() / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = server_bare_mean_ms;
}
BENCHMARK(BM_ServerBare)->Unit(benchmark::kMillisecond)->Iterations(bench::pick(20, 2));

void BM_ServerLane(benchmark::State& state) {
  auto& s = server();
  if (!s.warm) {
    state.SkipWithError("the sd-server stand-in did not become warm");
    return;
  }
  int n = 1;
  std::chrono::duration<double, std::milli> total{};
  for (auto _ : state) {
    auto p = prepared(n++);
    const auto out = p.output_path;
    const auto t0 = std::chrono::steady_clock::now();
    // The coroutine runs on the server's own runtime while this thread waits in get(), so the
    // handover between threads is part of the lane's time.
    auto result = asio::co_spawn(s.rt.executor(),
                                 image::runner::server_lane::generate_via_server(
                                     s.image, std::move(p), config::DownloadPaths::defaults(), std::nullopt,
                                     nullptr, {}),
                                 asio::use_future)
                      .get();
    total += std::chrono::steady_clock::now() - t0;
    if (!result) state.SkipWithError("server lane failed");
    std::error_code ec;
    fs::remove(out, ec);
  }
  const double mean = total.count() / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = mean;
  // For example, a lane mean of 75 ms over a bare mean of 50 ms gives 25 ms, within the target of
  // 30. Noise in either mean goes straight into this difference.
  state.counters["added_ms"] = mean - server_bare_mean_ms;
  state.counters["bare_ms"] = server_bare_mean_ms;
}
BENCHMARK(BM_ServerLane)->Unit(benchmark::kMillisecond)->Iterations(bench::pick(20, 2));
const bool declared_server = bench::declare({.run = "BM_ServerLane", .name = "image_lanes.server_added",
                                             .counter = "added_ms", .unit = "ms", .target = "<30",
                                             .anchor_counter = "bare_ms"});

}  // namespace

// A first run, in process: no llama-server at home, the release host (its API and downloads) and the model
// hub as loopback stand-ins. The engine installs its own program, verified against the digest of the release
// listing; a model installed from the window ends in "model_install:done" after its test run; then the
// watcher serves the model. At no moment do two servers run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/ports.hpp"
#include "command_fixture.hpp"
#include "llm/engine.hpp"
#include "llm/engine/status.hpp"
#include "llm/server/installer.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_hub.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"
#include "support/release_host.hpp"

namespace quorva::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Throwing ends the test before an engine is configured with a port that was never reserved.
std::uint16_t free_port() {
  auto port = quorva::testing::reserve_port();
  if (!port) throw std::runtime_error("no free port");
  return *port;
}

// How many live processes run `program`.
int running(const fs::path& program) {
  int n = 0;
  std::error_code ec;
  // Processes come and go during the walk, so errors are taken as codes instead of exceptions.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from the iterator's error: a process that has just ended, or whose link may not
    // be read, is skipped without ending the loop.
    std::error_code link_ec;
    const auto exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && exe == program) ++n;
  }
  return n;
}

// Polls every 20 ms on the calling thread and returns false at the time limit, so the caller can
// assert on the result and add its own message.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(FirstRun, TheEngineInstallsItselfAndServesTheFirstModel) {
  TempHome home;
  // Stands in for both the program directory and the search path of the hardware tools, so that
  // what is installed on the test machine plays no part.
  TempDir empty;
  LogCapture logs;
  FakeReleaseHost releases;
  FakeHub hub;
  const std::string asset(llm::server::installer::kVulkanAssetName);
  const std::string asset_path = "/ggml-org/llama.cpp/releases/download/b9019/" + asset;
  releases.add_asset(asset_path, {.body = build_tar_gz({
                                      ArchiveEntry::dir("llama-b9019/"),
                                      ArchiveEntry::file("llama-b9019/llama-server", read_file(llama_standin()), 0755),
                                      ArchiveEntry::file("llama-b9019/LICENSE", "MIT"),
                                  })});
  releases.add_release("ggml-org/llama.cpp", "b9019", {{asset, asset_path}});
  hub.add_repo("o/r", {{"m.gguf", standin_gguf()}});

  llm::server::EngineEndpoints ep;
  ep.port = free_port();
  ep.ready_budget = 20s;
  ep.watcher_period = 1500ms;
  ep.port_release_wait = 2s;
  ep.logs_dir = home.home() / "logs";
  state::BootOptions boot;
  boot.engine = llm::engine::EngineOptions::with(ep);
  auto& installer = boot.engine.installer;
  installer.download_base = releases.base_url();
  installer.api_base = releases.api_url();
  installer.allow_loopback_http = true;
  installer.program_dir = empty.path();
  installer.hardware.tool_search_path = empty.path().string();
  // Without this check an already present program would let the test pass with no installation at
  // all.
  ASSERT_FALSE(llm::server::installer::find_program(llm::server::installer::install_root(installer)));

  runtime::IoRuntime runtime{2};
  auto state = state::AppState::boot(std::make_shared<FakeSecretStore>(), boot);
  auto app = std::make_shared<RecordingAppHandle>();
  (void)state->app_handle->set(app);
  ipc::CommandServices services;
  services.llm_endpoints = hub.endpoints();
  ipc::CommandTable table(runtime, state, app, std::move(services));
  // The archive holds the server inside "llama-b9019/", but it is expected directly in the install
  // root, so unpacking has to drop that leading directory.
  const fs::path program = llm::server::installer::install_root(installer) / "llama-server";

  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  // Samples for the whole run, including the change from the test server to the watcher's. Only
  // this thread writes the maximum, so a plain compare and store is enough.
  std::thread sampler([&] {
    while (sampling) {
      const int n = running(program);
      if (n > most) most = n;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto named = [&](std::string_view name) {
    std::vector<json> out;
    for (const auto& e : app->events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  };

  auto context = state->engine_context();
  llm::engine::App engine_app{app, std::make_shared<const llm::engine::EngineContext>(context)};
  // Started with no program and no model present; from here on the watcher does the installation
  // by itself.
  llm::engine::spawn_watcher(runtime, engine_app, context, state->engine_options);

  ASSERT_TRUE(wait_for([&] { return !named("engine_install:done").empty(); }))
      << logs.field_of("engine install failed", "reason").value_or("no failure logged");
  EXPECT_EQ(logs.field_of("engine archive digest", "source"), "release listing");
  EXPECT_TRUE(fs::is_regular_file(program));
  // One request for one fixed tag: the digest comes with that listing, so no second call is
  // needed.
  EXPECT_EQ(releases.api_requests(), std::vector<std::string>{"/repos/ggml-org/llama.cpp/releases/tags/b9019"});

  // The id is the reference with the slash and the colon turned into dashes. The command answers
  // before the download has ended, hence the wait for the event below.
  EXPECT_EQ(call_on(table, "install_model", {{"repoOrUrl", "o/r:m.gguf"}}).json, "\"o-r-m.gguf\"");
  ASSERT_TRUE(wait_for([&] { return !named("model_install:done").empty(); }));
  EXPECT_TRUE(logs.has("smoke test passed"));
  EXPECT_TRUE(named("model_install:warning").empty());

  // Then the watcher takes the model up on its own.
  ASSERT_TRUE(wait_for([&] {
    // Copies the path while the lock is held. The path and the ready flag are both required, since
    // a path alone does not tell that the server has finished loading.
    const auto running_path = *state->running_model_path->read_blocking();
    return running_path && fs::path(*running_path).filename() == "m.gguf" &&
           state->engine_status->read_blocking()->ready;
  })) << state->engine_status->read_blocking()->error.value_or("");
  sampling = false;
  sampler.join();
  // Read after the join, so no sample is still to come. Exactly 1 means that a server was seen and
  // that two were not seen together; the test run counts too, as it uses the same program.
  EXPECT_EQ(most.load(), 1);
  llm::engine::status::kill_server_child_blocking(state->llama_server_child);
}

}  // namespace
}  // namespace quorva::testing

// The window's model switch against the stand-in llama-server (from standin_dir()) on a free port, through
// the real command table: set_active_model from the call to its answer, less the stand-in's own time from
// start to a healthy "/health" measured alone (target: under 300 ms added), and list_models answered while a
// switch is loading (target: under 50 ms).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "ipc/command_table.hpp"
#include "llm/engine/status.hpp"
#include "llm/server/health.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gguf_writer.hpp"
#include "support/paths.hpp"
#include "support/recording_app_handle.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using namespace quorva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the bytes of a minimal model file. With load_ms at zero the delay key is left out
// altogether.
std::string model_file(std::uint32_t load_ms) {
  quorva::testing::gguf::Writer w;
  w.kv("general.architecture", quorva::testing::gguf::str("llama"));
  w.kv("llama.context_length", quorva::testing::gguf::u32(4096));
  if (load_ms) w.kv("quorva.standin.load_ms", quorva::testing::gguf::u32(load_ms));
  return w.bytes();
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so the caller's order survives the sort. With an even count it returns the upper
// of the two middle values: 10, 20, 30, 40 gives index 2, so 30. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Holds a whole desktop core without its window. Members are destroyed in reverse order, so the
// command table goes before the state and runtime it was built on, and the temporary home goes
// last.
struct Rig {
  std::unique_ptr<quorva::testing::TempHome> home;
  std::filesystem::path program;
  std::filesystem::path models;
  std::uint16_t port = 0;
  std::unique_ptr<runtime::IoRuntime> rt;
  std::shared_ptr<state::AppState> state;
  std::unique_ptr<ipc::CommandTable> table;
  // Set at the very end of the constructor. While it is false, table may be null, so the
  // benchmarks check it before they call start() or call().
  bool ready = false;

  Rig() {
    log::set_filter("warn");
    home = std::make_unique<quorva::testing::TempHome>();
    const auto llama = home->app_data() / "llama";
    models = home->app_data() / "models";
    std::filesystem::create_directories(llama);
    std::filesystem::create_directories(models);
    program = llama / "llama-server";
    std::filesystem::copy_file(quorva::testing::standin_dir() / "llama-server", program);
    std::ofstream(models / "alpha.gguf", std::ios::binary) << model_file(0);
    std::ofstream(models / "beta.gguf", std::ios::binary) << model_file(0);
    // The 1,500 ms load keeps a switch open long enough for many list_models calls to fall inside
    // it.
    std::ofstream(models / "slow.gguf", std::ios::binary) << model_file(1500);

    const auto free = llm::server::spawn::proc_table::pick_free_loopback_port();
    // Leaves rt, state and table null, which is why the destructor tests the first two before
    // using them.
    if (!free) return;
    port = *free;
    llm::server::EngineEndpoints ep;
    ep.port = port;
    state::BootOptions boot;
    // The chat endpoint and the engine options must name the same port, or the core would start
    // the engine on one and talk to another.
    boot.llm_endpoint.port = port;
    boot.engine = llm::engine::EngineOptions::with(ep);
    rt = std::make_unique<runtime::IoRuntime>(4);
    state = state::AppState::boot(std::make_shared<quorva::testing::FakeSecretStore>(), std::move(boot));
    table = std::make_unique<ipc::CommandTable>(*rt, state, std::make_shared<quorva::testing::RecordingAppHandle>(),
                                                ipc::CommandServices{});
    ready = true;
  }

  ~Rig() {
    // The engine is a separate process and would outlive the benchmark, so it is killed first,
    // while the runtime is still running.
    if (state) llm::engine::status::kill_server_child_blocking(state->llama_server_child);
    if (rt) rt->stop();
  }

  // Sends a command without waiting for it. The call lives on the heap, so what dispatch was given
  // keeps its address when ownership passes to the caller. Null means the table did not take the
  // command.
  std::unique_ptr<quorva::testing::PendingCall> start(std::string name, const nlohmann::json& args) {
    auto pending = std::make_unique<quorva::testing::PendingCall>(std::move(name), args.dump());
    if (!table->dispatch(pending->call)) return nullptr;
    return pending;
  }
  // True when the command was taken, answered within 60 s and answered with success. The order of
  // the tests matters: the answer is fetched only once it is known to be there.
  bool call(std::string name, const nlohmann::json& args) {
    auto pending = start(std::move(name), args);
    return pending && pending->answered_within(60s) && pending->answer.get().ok;
  }

  // The stand-in alone, started on the engine port for `model`: milliseconds until "/health" answers 200,
  // probed back to back.
  double standin_start_to_healthy(const std::string& model) {
    const std::string path = (models / model).string();
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {program.string(), "-m", path, "--host", "127.0.0.1", "--port", port_text};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn; the
    // null added next ends the list as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output and error to /dev/null, so its messages do not mix with
    // the benchmark's report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    // Stays at -1 if no probe succeeds within 10 s, the same value a failed spawn returns.
    double took = -1;
    while (ms_since(t0) < 10'000) {
      if (llm::server::health::probe_blocking(50ms, port)) {
        took = ms_since(t0);
        break;
      }
    }
    ::kill(pid, SIGKILL);
    // Waiting for the killed child reaps it and makes sure it has exited, so its listening socket
    // is closed before the next run starts on the same port.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return took;
  }
};

// Built on the first call and shared by both benchmarks, so the core boots once; it is torn down
// when the program exits.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_SetActiveModelAddedToStandinStart(benchmark::State& st) {
  auto& r = rig();
  if (!r.ready || !r.call("set_active_model", {{"id", "alpha"}})) {
    st.SkipWithError("model switch rig did not start");
    return;
  }
  std::vector<double> switches;
  std::vector<double> standin;
  // The untimed call above made alpha active, so the first timed switch goes to beta. Alternating
  // from there makes each timed call a real change of model: 20 iterations switch ten times to
  // each.
  bool beta = true;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    if (!r.call("set_active_model", {{"id", beta ? "beta" : "alpha"}})) {
      st.SkipWithError("switch failed");
      return;
    }
    switches.push_back(ms_since(t0));
    beta = !beta;
  }
  // The stand-in alone needs the port: unload first.
  if (!r.call("unload_active_model", {{"kind", "llm"}})) {
    st.SkipWithError("unload failed");
    return;
  }
  // Ten starts, five with each file, mirror the mix of models in the timed switches.
  for (int i = 0; i < 10; ++i) standin.push_back(r.standin_start_to_healthy(i % 2 ? "alpha.gguf" : "beta.gguf"));
  const double sw = median(switches);
  const double own = median(standin);
  st.counters["switch_ms"] = sw;
  st.counters["standin_ms"] = own;
  st.counters["added_ms"] = sw - own;
  std::printf("set_active_model: median %.1f ms call to answer, stand-in alone %.1f ms start to healthy, "
              "added %.1f ms (target < 300 ms)\n",
              sw, own, sw - own);
}
BENCHMARK(BM_SetActiveModelAddedToStandinStart)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ListModelsDuringASwitch(benchmark::State& st) {
  auto& r = rig();
  if (!r.ready) {
    st.SkipWithError("model switch rig did not start");
    return;
  }
  std::vector<double> lists;
  for (auto _ : st) {
    // Started without waiting, so that the list calls below run while this switch is still
    // pending.
    auto loading = r.start("set_active_model", {{"id", "slow"}});
    std::this_thread::sleep_for(100ms);  // the switch holds the engine and waits for the slow load
    // A zero wait only asks whether the switch has been answered. A null loading, from a refused
    // dispatch, skips the loop.
    while (loading && !loading->answered_within(0ms)) {
      const auto t0 = Clock::now();
      auto listed = r.start("list_models", nlohmann::json::object());
      if (!listed || !listed->answered_within(10s)) {
        st.SkipWithError("list_models did not answer");
        return;
      }
      lists.push_back(ms_since(t0));
      // Spaces the calls out: of a 1,500 ms load about 1,400 ms remain after the first sleep, so
      // at most some 70 calls fit into one switch.
      std::this_thread::sleep_for(20ms);
    }
    // Puts alpha back, so the next iteration's switch to "slow" has to load that model again.
    r.call("set_active_model", {{"id", "alpha"}});
  }
  // After the sort the middle element is the p50 and the last one the longest call; both fall back
  // to 0 when no call was timed.
  std::sort(lists.begin(), lists.end());
  const double p50 = lists.empty() ? 0 : lists[lists.size() / 2];
  const double worst = lists.empty() ? 0 : lists.back();
  st.counters["p50_ms"] = p50;
  st.counters["max_ms"] = worst;
  std::printf("list_models during a switch: %zu calls, p50 %.2f ms, max %.2f ms (target < 50 ms)\n", lists.size(), p50,
              worst);
}
BENCHMARK(BM_ListModelsDuringASwitch)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

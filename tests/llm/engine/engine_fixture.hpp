/*
 * Gives engine tests one place to install models, run a preparation and read back the outcome. The
 * constructor boots the state, attaches the window and the phone receiver, and builds options_ on
 * the same port. A test then adds a model file, calls prepare(), and looks at the state's cells,
 * the window's events, the phones' frames or the log. Work that goes on after prepare() returns is
 * awaited with eventually(), and the destructor stops whatever server is left.
 */
#pragma once
// A booted application state on a private home, with the stand-in llama-server installed where the engine
// looks for it, a recording window and a phone-side receiver of the broadcast channel: what the engine
// tests drive the real engine against.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ports.hpp"
#include "llm/engine.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

namespace quorva::testing {

// Blocks the caller until the coroutine ends and rethrows any exception it threw. Call it from the
// test's thread: a runtime thread waiting here could not run the work it waits for.
template <class T>
T run_on(runtime::IoRuntime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

inline std::uint16_t engine_free_port() {
  auto port = quorva::testing::reserve_port();
  if (!port) throw std::runtime_error("no free port");
  return *port;
}

// A stand-in model; `load_ms` makes the stand-in take that long to load.
inline std::string engine_gguf(const std::string& behavior = "", std::uint32_t load_ms = 0) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("llama"));
  w.kv("llama.context_length", gguf::u32(4096));
  if (!behavior.empty()) w.kv("quorva.standin.behavior", gguf::str(behavior));
  if (load_ms) w.kv("quorva.standin.load_ms", gguf::u32(load_ms));
  return w.bytes();
}

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    // The same port goes into the boot options and the engine's endpoints. With two different
    // ports the state would look for the server where the engine did not start it.
    const auto port = engine_free_port();
    state::BootOptions boot;
    boot.llm_endpoint.port = port;
    state_ = state::AppState::boot(std::make_shared<FakeSecretStore>(), boot);
    (void)state_->app_handle->set(window_);
    // Subscribed before a test can start the engine, so the receiver already exists when the first
    // frame is sent.
    peers_.emplace(state_->peer_broadcast.subscribe());

    program_ = private_llama_standin(home_.app_data() / "llama");
    // The hardware probe searches this empty directory, so a GPU tool installed on the machine is
    // not found through it and cannot change the results.
    std::filesystem::create_directories(tools_.path() / "empty");
    llm::server::EngineEndpoints ep;
    ep.port = port;
    // The 15 s budget is shorter than the 20 s that eventually() waits by default, so a wait can
    // outlast it. The same 20 s covers more than sixty watcher periods of 300 ms.
    ep.ready_budget = std::chrono::seconds(15);
    ep.watcher_period = std::chrono::milliseconds(300);
    ep.port_release_wait = std::chrono::milliseconds(800);
    llm::Endpoints hardware;
    hardware.tool_search_path = (tools_.path() / "empty").string();
    options_ = llm::engine::EngineOptions::with(ep, hardware);
  }

  ~EngineFixture() override {
    // Runs while state_ is still alive, as members are destroyed only after this body, and the
    // child's slot belongs to the state.
    llm::engine::status::kill_server_child_blocking(state_->llama_server_child);
  }

  std::filesystem::path models_dir() const { return home_.app_data() / "models"; }
  std::filesystem::path add_model(const std::string& file_name, const std::string& bytes = engine_gguf()) {
    write_file(models_dir() / file_name, bytes);
    return models_dir() / file_name;
  }

  llm::engine::App app() const {
    return llm::engine::App{window_, std::make_shared<const llm::engine::EngineContext>(cells())};
  }
  llm::engine::EngineContext cells() const { return state_->engine_context(); }

  // Returns once the preparation has finished. The ledger belongs to the caller, so one ledger can
  // be passed to several calls in a row.
  void prepare(const llm::engine::fail_ledger::SharedLedger& ledger, std::uint64_t count = 0) {
    run_on(runtime_, llm::engine::prepare_once(app(), cells(), ledger, count, options_));
  }

  // This and the next two return copies, so nothing borrowed from the state outlives the call.
  llm::engine::EngineStatus stored_status() { return *state_->engine_status->read_blocking(); }
  std::optional<std::string> active_id() { return *state_->active_llm_model_id->read_blocking(); }
  std::optional<std::string> running_path() { return *state_->running_model_path->read_blocking(); }
  std::optional<int> child_pid() {
    auto slot = state_->llama_server_child->lock_blocking();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->pid();
  }

  // Payloads of one window event, parsed.
  std::vector<nlohmann::json> events(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : window_->events())
      if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  // "stage percent" of every published status, in order.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& s : events("engine_status:changed"))
      out.push_back(s["stage"].get<std::string>() + " " + std::to_string(s["percent"].get<int>()));
    return out;
  }
  // Every frame the phones received so far.
  std::vector<nlohmann::json> frames() {
    // Drains what is waiting without blocking and adds it to frames_. The result is therefore the
    // whole history, not just the new frames; to see what one action sent, compare with the size
    // before it.
    while (true) {
      auto v = peers_->try_receive();
      if (!v) break;
      frames_.push_back(*v);
    }
    return frames_;
  }
  std::vector<nlohmann::json> frames_of(std::string_view type) {
    std::vector<nlohmann::json> out;
    // A frame without a "type" is treated as having an empty one. A frame that is not an object
    // makes value() throw.
    for (const auto& f : frames())
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }

  std::string engine_log() const { return read_file(config_logs() / "engine-load.log"); }
  std::filesystem::path config_logs() const { return home_.app_data() / "logs"; }

  // Waits up to `limit` for `cond`.
  template <class F>
  static bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check catches a condition that came true during the final sleep, and a limit of
    // zero still tests it once.
    return cond();
  }

  // Members are destroyed in reverse order, so the receiver goes before the state, the state
  // before the runtime, and the home directory last. Keep home_ first.
  TempHome home_;
  TempDir tools_;
  ScopedEnv behavior_env_{"QUORVA_STANDIN_BEHAVIOR", std::nullopt};
  ScopedEnv load_env_{"QUORVA_STANDIN_LOAD_MS", std::nullopt};
  runtime::IoRuntime runtime_{3};
  std::shared_ptr<RecordingAppHandle> window_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<state::AppState> state_;
  std::optional<runtime::BroadcastReceiver<nlohmann::json>> peers_;
  std::vector<nlohmann::json> frames_;
  std::filesystem::path program_;
  llm::engine::EngineOptions options_;
};

}  // namespace quorva::testing

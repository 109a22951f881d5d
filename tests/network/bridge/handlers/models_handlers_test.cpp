// "list_models", "list_curated_llm_models", "set_active_model" and the re-warm of an unloaded engine,
// against the stand-in llama-server installed where the engine looks for it, on a free engine port.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "config/settings.hpp"
#include "llm/engine/status.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "llm/engine/swap_stamp.hpp"
#include "network/bridge/handlers/models.hpp"
#include "support/engine_boot.hpp"
#include "support/gguf_writer.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"
#include "handler_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;

std::string model_bytes(const std::string& behavior = "") {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("llama"));
  w.kv("llama.context_length", gguf::u32(4096));
  if (!behavior.empty()) w.kv("quorva.standin.behavior", gguf::str(behavior));
  return w.bytes();
}

// The port is picked per fixture and not fixed, so a test that needs it reads it back from
// state_->engine_options, as TheProbeCountsOnlyOurOwnServer does.
state::BootOptions engine_boot() {
  return testing::engine_boot_on_free_port(std::chrono::seconds(3), std::chrono::milliseconds(800));
}

// Adds three installed models, a peer subscription and helpers that read the state a switch
// touches.
class ModelHandlers : public HandlerFixture {
 protected:
  // The base is built first, since home_ and state_ are used in the body. The program and the
  // model files are in place before a test can send its first request.
  ModelHandlers() : HandlerFixture(engine_boot()) {
    program_ = private_llama_standin(home_.app_data() / "llama");
    add_model("alpha");
    add_model("beta");
    // Its server never becomes ready, so a switch to it ends in "model_load_timeout". Tests use it
    // to hold a switch in its waiting phase.
    add_model("stuck", "hang");
    // Subscribing here, before the test body runs, puts the announcements of its switches after
    // the subscription, where peer_frames can find them.
    peers_.emplace(state_->peer_broadcast.subscribe());
  }
  // The body runs before the base's members are destroyed, so state_ is still there to find the
  // child through. Without this a server started by a test would outlive it.
  ~ModelHandlers() override { llm::engine::status::kill_server_child_blocking(state_->llama_server_child); }

  // May also be called from a test body, as long as the file is written before the request that
  // names it. The temporary stream closes at the end of its statement, so the whole file is on
  // disk on return; binary mode keeps the bytes unchanged on Windows.
  void add_model(const std::string& id, const std::string& behavior = "") {
    const auto dir = home_.app_data() / "models";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (id + ".gguf"), std::ios::binary) << model_bytes(behavior);
  }

  // A null id leaves the key out of the frame, so switch_to(s, nullptr) tests a missing id and not
  // a JSON null. Without a reply the result is a null json, which equals neither refused() nor
  // switched(), so the caller's comparison fails.
  json switch_to(const std::shared_ptr<TestSession>& s, json id) {
    json frame = {{"type", "set_active_model"}, {"request_id", "s1"}};
    if (!id.is_null()) frame["id"] = std::move(id);
    EXPECT_TRUE(send(s, frame).has_value());
    // Long enough to cover a switch that runs into its load time-out, which is answered only once
    // the wait is over.
    auto reply = next(s, std::chrono::seconds(20));
    return reply ? *reply : json();
  }
  // This and switched() build the complete frame, with the request id that switch_to sends, so a
  // comparison also fails on a field too many.
  static json refused(const char* reason) {
    return {{"type", "set_active_model_error"}, {"request_id", "s1"}, {"reason", reason}};
  }
  static json switched(const char* id) { return {{"type", "set_active_model_reply"}, {"request_id", "s1"}, {"id", id}}; }

  // Empty when no child is held. Comparing the value before and after a request shows whether the
  // server was restarted.
  std::optional<int> child_pid() {
    auto slot = state_->llama_server_child->lock_blocking();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->pid();
  }
  // The value is copied while the read guard, a temporary, is still alive; the caller holds no
  // lock afterwards.
  std::optional<std::string> running_path() { return *state_->running_model_path->read_blocking(); }
  std::filesystem::path model_path(const std::string& id) { return home_.app_data() / "models" / (id + ".gguf"); }
  // Loads the settings anew on each call. This can differ from active(): after a load time-out the
  // active id is the new model and the saved one is still the old.
  std::optional<std::string> saved_active() { return config::load().active_llm_model_id; }

  // Keeps the order in which the window got the events, so back() is the latest status and a
  // growing size means a new one.
  std::vector<json> statuses() {
    std::vector<json> out;
    for (const auto& e : window_->events())
      if (e.name == "engine_status:changed") out.push_back(json::parse(e.payload));
    return out;
  }
  // Receiving takes a frame out of the subscription, so everything drained is kept in seen_ and
  // the filter runs over the full history. Counts therefore only grow: a test can note n, act, and
  // wait for n + 1, and asking for one type loses no frame of another.
  std::vector<json> peer_frames(std::string_view type) {
    while (true) {
      auto v = peers_->try_receive();
      if (!v) break;
      seen_.push_back(*v);
    }
    std::vector<json> out;
    for (const auto& f : seen_)
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }

  std::filesystem::path program_;
  // Filled in by the constructor body; peer_frames uses it without checking.
  std::optional<runtime::BroadcastReceiver<json>> peers_;
  std::vector<json> seen_;
};

// Shape is checked before the model is looked up: a missing id, a number, an empty text, 513 bytes
// and a DEL character are all "invalid_input". With 512 bytes the answer changes to
// "model_not_found", which pins the limit from both sides. No refusal may have started a server.
TEST_F(ModelHandlers, IdsThatAreRefused) {
  auto s = session();
  EXPECT_EQ(switch_to(s, nullptr), refused("invalid_input"));
  EXPECT_EQ(switch_to(s, 5), refused("invalid_input"));
  EXPECT_EQ(switch_to(s, ""), refused("invalid_input"));
  EXPECT_EQ(switch_to(s, std::string(513, 'a')), refused("invalid_input"));
  EXPECT_EQ(switch_to(s, "alpha\x7F"), refused("invalid_input"));
  EXPECT_EQ(switch_to(s, std::string(512, 'a')), refused("model_not_found")) << "512 bytes pass the check";
  EXPECT_FALSE(child_pid());
}

TEST_F(ModelHandlers, SwitchRestartsSavesAndAnnounces) {
  auto s = session();
  EXPECT_EQ(switch_to(s, "alpha"), switched("alpha"));
  ASSERT_TRUE(child_pid());
  EXPECT_TRUE(llm::server::sidecar::same_path(*running_path(), model_path("alpha")));
  EXPECT_EQ(active(), std::optional<std::string>("alpha"));
  EXPECT_EQ(saved_active(), std::optional<std::string>("alpha"));
  const auto st = statuses();
  // Must stop the test on failure: with fewer than two entries, size() - 2 would wrap around to a
  // huge index.
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st[st.size() - 2]["stage"], "warming");
  EXPECT_EQ(st[st.size() - 2]["percent"], 75);
  EXPECT_EQ(st.back()["stage"], "ready");
  // Zero means that no switch is under way; a stamp left behind would refuse the next restart as
  // "model_swap_in_flight".
  EXPECT_EQ(state_->model_swap_started_ms->load(), 0u);
  // Polled, because the broadcast need not have arrived when the reply does. Once this holds,
  // index 0 below exists.
  ASSERT_TRUE(soon([&] { return !peer_frames("active_model_changed").empty(); }));
  EXPECT_EQ(peer_frames("active_model_changed")[0]["id"], "alpha");
  bool window_told = false;
  for (const auto& e : window_->events())
    if (e.name == "settings:active-model-changed") window_told = json::parse(e.payload) == json{{"id", "alpha"}};
  EXPECT_TRUE(window_told);
}

// Asking for the model that already runs is settled before the stamp is looked at, so the stamp
// that refuses a restart in AFreshStampRefusesARestart does not matter here. Saving and announcing
// still happen.
TEST_F(ModelHandlers, TheRunningModelRestartsNothingAndIgnoresAFreshStamp) {
  auto s = session();
  ASSERT_EQ(switch_to(s, "alpha"), switched("alpha"));
  const auto pid = child_pid();
  const auto status_count = statuses().size();
  state_->model_swap_started_ms->store(static_cast<std::uint64_t>(llm::engine::swap_stamp::now_unix_ms()));
  // Puts another id into the settings, so that finding "alpha" there later proves that the second
  // request wrote it.
  config::DesktopSettings other = config::load();
  other.active_llm_model_id = "beta";
  ASSERT_TRUE(config::save(other));
  const auto announced = peer_frames("active_model_changed").size();

  EXPECT_EQ(switch_to(s, "alpha"), switched("alpha"));
  // The same process id means that the first server was kept.
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(statuses().size(), status_count) << "no status change";
  EXPECT_EQ(saved_active(), std::optional<std::string>("alpha")) << "still saved";
  ASSERT_TRUE(soon([&] { return peer_frames("active_model_changed").size() == announced + 1; }));
}

// The stamp alone is enough to refuse, with no lock held and no server running. The refused
// request must not reset it, or a third request could slip in while the other switch still runs.
TEST_F(ModelHandlers, AFreshStampRefusesARestart) {
  auto s = session();
  const auto stamp = static_cast<std::uint64_t>(llm::engine::swap_stamp::now_unix_ms());
  state_->model_swap_started_ms->store(stamp);
  LogCapture logs;
  EXPECT_EQ(switch_to(s, "alpha"), refused("model_swap_in_flight"));
  EXPECT_TRUE(logs.has("bridge set_active_model: refused \u2014 swap_in_flight"));
  EXPECT_EQ(state_->model_swap_started_ms->load(), stamp) << "another switch's stamp is left alone";
  EXPECT_FALSE(child_pid());
}

TEST_F(ModelHandlers, AFailedStartClearsTheRunningPath) {
  auto s = session();
  ASSERT_EQ(switch_to(s, "alpha"), switched("alpha"));
  // With the program gone the new server cannot start, yet the old one has already been stopped by
  // then. That order is why the running path must be emptied while the active id stays "alpha".
  std::filesystem::rename(program_, program_.string() + ".away");
  EXPECT_EQ(switch_to(s, "beta"), refused("model_load_failed"));
  EXPECT_EQ(statuses().back()["error"], "model_load_failed");
  EXPECT_FALSE(child_pid());
  EXPECT_FALSE(running_path()) << "the old server is gone: no file is running";
  EXPECT_EQ(active(), std::optional<std::string>("alpha"));
  EXPECT_EQ(state_->model_swap_started_ms->load(), 0u);

  // Switching back to the file that ran before must start a server, not answer success without one.
  std::filesystem::rename(program_.string() + ".away", program_);
  // Would fail if the running path still named alpha: the switch would take the shortcut for the
  // running model and answer success with no child.
  EXPECT_EQ(switch_to(s, "alpha"), switched("alpha"));
  EXPECT_TRUE(child_pid());
  EXPECT_EQ(statuses().back()["stage"], "ready");
}

// The active id and the running path are set before the wait for readiness, the settings only
// after it succeeds. A time-out therefore leaves "stuck" in the first two and "alpha" in the
// settings, unlike a failed start, which leaves the active id alone.
TEST_F(ModelHandlers, ATimeOutLeavesTheNewModelRunningButUnsaved) {
  auto s = session();
  ASSERT_EQ(switch_to(s, "alpha"), switched("alpha"));
  EXPECT_EQ(switch_to(s, "stuck"), refused("model_load_timeout"));
  EXPECT_EQ(statuses().back()["error"], "engine_load_timeout");
  EXPECT_EQ(active(), std::optional<std::string>("stuck"));
  EXPECT_TRUE(llm::server::sidecar::same_path(*running_path(), model_path("stuck")));
  EXPECT_EQ(saved_active(), std::optional<std::string>("alpha"));
  EXPECT_EQ(state_->model_swap_started_ms->load(), 0u);
}

TEST_F(ModelHandlers, AHeldSwitchLockRefusesSwitchAndReWarmWithoutWaiting) {
  // The guard lives until the end of the test, so both requests below meet a taken lock.
  auto held = state_->engine_switch_lock->try_lock();
  ASSERT_TRUE(held);
  auto s = session();
  EXPECT_EQ(switch_to(s, "alpha"), refused("model_swap_in_flight"));
  EXPECT_EQ(state_->model_swap_started_ms->load(), 0u) << "a refused switch drops the stamp it took";

  set_active(std::string("alpha"));
  // Marks the engine as unloaded, which makes the next generate try a re-warm. That needs the same
  // lock, and the flag must survive the refusal, or no later request would try again.
  state_->llm_unloaded->store(true);
  ASSERT_TRUE(send(s, json{{"type", "generate"}, {"request_id", "g1"}, {"messages", json::array()}}));
  EXPECT_EQ(next(s), (json{{"type", "error"}, {"request_id", "g1"}, {"message", "engine_loading"}}));
  EXPECT_TRUE(state_->llm_unloaded->load()) << "the re-warm is left to a later request";
  EXPECT_FALSE(child_pid());
}

TEST_F(ModelHandlers, TheProbeCountsOnlyOurOwnServer) {
  backend_->set_engine_kind("llama-server");
  set_active(std::string("alpha"));
  auto s = session();
  auto generate = [&](const char* rid) {
    EXPECT_TRUE(send(s, json{{"type", "generate"}, {"request_id", rid}, {"messages", json::array()}}));
    return next(s);
  };
  {
    ForeignHealthServer foreign(state_->engine_options.endpoints.port);
    EXPECT_EQ(generate("g1"), (json{{"type", "error"}, {"request_id", "g1"}, {"message", "engine_loading"}}))
        << "another program answering on the port is not the engine";
  }
  ASSERT_EQ(switch_to(s, "alpha"), switched("alpha"));
  EXPECT_TRUE(quiet(s));
  ASSERT_TRUE(send(s, json{{"type", "generate"}, {"request_id", "g2"}, {"messages", json::array()}}));
  // Stream 0 belongs to g2, because g1 was refused before a stream was opened.
  EXPECT_EQ(backend_->stream(0).is_closed(), false) << "our own ready server: the stream starts";
}

TEST_F(ModelHandlers, AFailedReWarmAnswersEngineLoadingAndIsNotRetried) {
  LogCapture logs;
  // No file has this id, so the re-warm fails while resolving the path, before a process is
  // started. The phone hears "engine_loading", while the window's status carries the actual
  // reason.
  set_active(std::string("not-installed"));
  state_->llm_unloaded->store(true);
  auto s = session();
  ASSERT_TRUE(send(s, json{{"type", "generate"}, {"request_id", "g1"}, {"messages", json::array()}}));
  EXPECT_EQ(next(s), (json{{"type", "error"}, {"request_id", "g1"}, {"message", "engine_loading"}}));
  EXPECT_TRUE(logs.has("bridge: re-warm aborted \u2014 model path unresolved"));
  EXPECT_TRUE(logs.has("bridge: generate refused \u2014 re-warm of unloaded engine failed"));
  EXPECT_EQ(statuses().back()["error"], "model_not_found");
  EXPECT_FALSE(state_->llm_unloaded->load()) << "cleared before the steps that can fail";
}

// Two outcomes are allowed: one switch is refused because the other is under way, or both succeed
// one after the other. What may not happen is a mix, such as one model saved and the other one
// running.
TEST_F(ModelHandlers, TwoPhonesSwitchingAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = session();
    auto b = session(std::string("phone-b"));
    // The names swap sides each round: a asks for alpha, beta, alpha while b asks for beta, alpha,
    // beta. Later rounds thus start with a server running, and one of the two requests may name
    // its model.
    const std::string first = round % 2 ? "beta" : "alpha";
    const std::string second = round % 2 ? "alpha" : "beta";
    auto ja = std::async(std::launch::async, [&] { return switch_to(a, first); });
    auto jb = std::async(std::launch::async, [&] { return switch_to(b, second); });
    const auto ra = ja.get();
    const auto rb = jb.get();
    const bool a_won = ra["type"] == "set_active_model_reply";
    const bool b_won = rb["type"] == "set_active_model_reply";
    ASSERT_TRUE(a_won || b_won);
    // With two winners there is no loser to check; with one, the lock or the stamp must be the
    // reason, not a failed load.
    if (!(a_won && b_won)) {
      const auto& loser = a_won ? rb : ra;
      EXPECT_EQ(loser["reason"], "model_swap_in_flight");
    }
    // Whatever the order, the settings, the active id and the running server name one model.
    const auto saved = saved_active();
    ASSERT_TRUE(saved);
    EXPECT_EQ(active(), saved);
    EXPECT_TRUE(llm::server::sidecar::same_path(*running_path(), model_path(*saved)));
  }
}

TEST_F(ModelHandlers, TwoReWarmsStartOneServer) {
  LogCapture logs;
  set_active(std::string("alpha"));
  state_->llm_unloaded->store(true);
  auto a = session();
  auto b = session(std::string("phone-b"));
  auto generate = [&](const std::shared_ptr<TestSession>& s, const char* rid) {
    // s and rid are captured by value, since the task runs on after this lambda has returned and
    // its parameters are gone.
    return std::async(std::launch::async, [&, s, rid] {
      EXPECT_TRUE(send(s, json{{"type", "generate"}, {"request_id", rid}, {"messages", json::array()}}));
    });
  };
  auto ga = generate(a, "ga");
  auto gb = generate(b, "gb");
  ga.get();
  gb.get();
  // Exactly one start, however the two requests interleave. The answers to the phones are not
  // compared, because the second one's depends on the timing.
  EXPECT_EQ(logs.count("bridge: re-warming unloaded engine for inference request"), 1u);
  EXPECT_EQ(logs.count("bridge: re-warm complete \u2014 engine ready"), 1u);
  EXPECT_TRUE(child_pid());
  EXPECT_FALSE(state_->llm_unloaded->load());
}

TEST_F(ModelHandlers, ListModelsIsAnsweredWhileASwitchWaitsOnAHangingServer) {
  backend_->set_models(std::vector<llm::ModelInfo>{model_info("alpha"), model_info("beta")});
  set_active(std::string("beta"));
  auto a = session();
  auto b = session(std::string("phone-b"));
  auto pending = std::async(std::launch::async, [&] { return switch_to(a, "stuck"); });
  // Waits until the switch is in its waiting phase; asking earlier would not show that list_models
  // gets past it. The empty() test comes first because back() on an empty vector is undefined.
  ASSERT_TRUE(soon([&] { return !statuses().empty() && statuses().back()["stage"] == "warming"; }));
  ASSERT_TRUE(send(b, json{{"type", "list_models"}, {"request_id", "l1"}}));
  auto reply = next(b, std::chrono::milliseconds(1000));
  ASSERT_TRUE(reply);
  // Has to be checked after the reply came in: a finished switch here would mean that the list may
  // have waited for it.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the switch still waits";
  ASSERT_EQ((*reply)["models"].size(), 2u);
  EXPECT_EQ((*reply)["models"][0]["id"], "alpha");
  EXPECT_EQ((*reply)["models"][0]["active"], false);
  // Beta was active at the start, but the active id is "stuck" by now, which the backend's list
  // does not hold, so neither row is flagged.
  EXPECT_EQ((*reply)["models"][1]["is_active"], false) << "the switch already named the new model active";
  EXPECT_EQ(pending.get(), refused("model_load_timeout"));
}

// A backend error and no backend at all look the same to the phone: an empty list, not an error
// frame. A request without an id is answered with a null request_id.
TEST_F(ModelHandlers, ListModelsWithAFailingOrMissingBackendIsEmpty) {
  auto s = session();
  backend_->set_models(std::unexpected(llm::BackendError::internal("x")));
  ASSERT_TRUE(send(s, json{{"type", "list_models"}, {"request_id", "l1"}}));
  EXPECT_EQ(next(s), (json{{"type", "list_models_reply"}, {"request_id", "l1"}, {"models", json::array()}}));
  state_->llm_backend->write_blocking()->reset();
  ASSERT_TRUE(send(s, json{{"type", "list_models"}}));
  EXPECT_EQ(next(s), (json{{"type", "list_models_reply"}, {"request_id", nullptr}, {"models", json::array()}}));
}

TEST_F(ModelHandlers, ActiveFlagsAndCuratedSections) {
  auto s = session();
  auto unreadable = model_info("alpha");
  unreadable.header_readable = false;
  unreadable.unreadable_reason = "two keys have one name";
  backend_->set_models(std::vector<llm::ModelInfo>{unreadable, model_info("beta")});
  set_active(std::string("beta"));
  ASSERT_TRUE(send(s, json{{"type", "list_models"}, {"request_id", "l1"}}));
  const auto models = (*next(s))["models"];
  EXPECT_EQ(models[1]["active"], true);
  EXPECT_EQ(models[1]["is_active"], true);
  EXPECT_EQ(models[0]["active"], false);
  // An unreadable file says so; a readable one's row is as it always was.
  EXPECT_EQ(models[0]["unreadable"], true);
  EXPECT_FALSE(models[1].contains("unreadable"));
  std::vector<std::string> keys;
  // A json object iterates in the sorted order of its keys, hence the alphabetical list below. A
  // field added to the row of a readable model makes this comparison fail.
  for (const auto& item : models[1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "context_window", "family", "id", "is_active", "name",
                                            "parameters_billions", "quantization", "size_bytes"}));

  LogCapture logs;
  ASSERT_TRUE(send(s, json{{"type", "list_curated_llm_models"}, {"request_id", "c1"}}));
  const auto curated = next(s, std::chrono::seconds(20));
  ASSERT_TRUE(curated);
  EXPECT_EQ((*curated)["type"], "list_curated_llm_models_reply");
  ASSERT_TRUE((*curated)["sections"].is_array());
  for (const auto& section : (*curated)["sections"]) {
    EXPECT_TRUE(section.contains("tier"));
    EXPECT_TRUE(section["models"].is_array());
  }
  EXPECT_EQ(logs.field_of("bridge: list_curated_llm_models reply", "rid"), "c1");
}

// A re-warm whose server exits while loading is a failed load, and so is every chat after it while nothing
// serves: the phone is not told to wait for a model that is not coming.
TEST_F(ModelHandlers, AReWarmWhoseServerExitsAnswersModelLoadFailed) {
  backend_->set_engine_kind("llama-server");
  // This behavior makes the server exit during loading. The window gets the specific
  // "unsupported_arch" with a detail text, the phone the general "model_load_failed".
  add_model("newer", "unknown_arch");
  set_active(std::string("newer"));
  state_->llm_unloaded->store(true);
  auto s = session();
  // Both generate requests below use the id g1, so this one frame serves for both answers.
  const json failed = {{"type", "error"}, {"request_id", "g1"}, {"message", "model_load_failed"}};
  ASSERT_TRUE(send(s, json{{"type", "generate"}, {"request_id", "g1"}, {"messages", json::array()}}));
  EXPECT_EQ(next(s, std::chrono::seconds(20)), failed);
  EXPECT_EQ(statuses().back()["error"], "unsupported_arch");
  EXPECT_TRUE(statuses().back()["detail"].is_string());
  EXPECT_FALSE(child_pid());

  // The unloaded flag is not set again here: the answer comes from the remembered failure together
  // with the missing server.
  ASSERT_TRUE(send(s, json{{"type", "generate"}, {"request_id", "g1"}, {"messages", json::array()}}));
  EXPECT_EQ(next(s), failed);

  // After a time-out the server still loads: "loading", whatever failed before.
  ASSERT_TRUE(send(s, json{{"type", "set_active_model"}, {"request_id", "s1"}, {"id", "stuck"}}));
  EXPECT_EQ(next(s, std::chrono::seconds(20)), refused("model_load_timeout"));
  // A server process exists now, so the same kind of request that gave "model_load_failed" above
  // is told to wait.
  ASSERT_TRUE(send(s, json{{"type", "generate"}, {"request_id", "g2"}, {"messages", json::array()}}));
  EXPECT_EQ(next(s), (json{{"type", "error"}, {"request_id", "g2"}, {"message", "engine_loading"}}));
}

}  // namespace
}  // namespace quorva::testing

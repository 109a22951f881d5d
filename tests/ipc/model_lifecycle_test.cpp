// A model's life from the window: remove, rename, make active, load now and unload, against the stand-in
// llama-server, with the phones' channel and the window recorded.

#include "ipc/commands/models/lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

#include "command_fixture.hpp"
#include "diagnostics/engine_log.hpp"
#include "llm/engine/engine_fixture.hpp"
#include "llm/server/sidecar.hpp"
#include "network/director_status.hpp"
#include "support/log_capture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test writes small engine files, sends commands through the table and compares the places
// where a model's state shows: engine statuses, window events, the phones' frames, the settings
// file, the active id, the running path and the child process. A command is awaited with answer
// or, where two must overlap, dispatched with start and collected later. The engine files carry
// their behaviour (a hang, a crash, a load delay), so adding a model also picks how its server
// acts. WarmLlm extends the same fixture with a reader for the load log.
class ModelLifecycle : public EngineFixture {
 protected:
  ModelLifecycle() {
    // The commands take their engine options from state_, so a test that wants another readiness
    // budget or port changes state_->engine_options, even between two calls, and not options_.
    state_->engine_options = options_;
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, window_, ipc::CommandServices{});
  }

  ipc::CallAnswer call(std::string name, const json& args) { return call_on(*table_, std::move(name), args); }
  // "" on success, else the error as JSON text.
  std::string answer(std::string name, const json& args) {
    const auto a = call(std::move(name), args);
    return a.ok ? std::string() : a.json;
  }
  // Maps the empty text of a success to "", and an error object without a kind to "?", so such an
  // error can match neither a success nor an expected kind.
  static std::string kind_of(const std::string& error) {
    if (error.empty()) return "";
    return json::parse(error).value("kind", "?");
  }

  // Dispatches without waiting.
  std::unique_ptr<PendingCall> start(std::string name, const json& args) {
    // The call and its answer both live in the PendingCall, so the caller keeps the returned
    // pointer until the answer has been collected.
    auto pending = std::make_unique<PendingCall>(std::move(name), args.dump());
    EXPECT_TRUE(table_->dispatch(pending->call));
    return pending;
  }

  // Reads the settings file afresh. It is one of three records of the active model, next to the
  // settings in memory (live_settings_active) and the engine's own active id (active_id); several
  // tests expect them to differ.
  std::optional<std::string> stored_active() { return config::load().active_llm_model_id; }
  std::optional<std::string> live_settings_active() { return state_->settings->read_blocking()->active_llm_model_id; }
  // Empty both when no list was ever sent and when the last list had no models. A test that must
  // tell these apart counts the events as well.
  std::vector<json> models_in_last_list() {
    auto lists = events("model_list_changed");
    return lists.empty() ? std::vector<json>{} : lists.back().get<std::vector<json>>();
  }
  static std::vector<std::string> ids(const std::vector<json>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m["id"]);
    return out;
  }
  bool alive(int pid) { return !process_dead(pid, 0); }

  std::unique_ptr<ipc::CommandTable> table_;
};

// ---- checks of ids and labels ----

TEST_F(ModelLifecycle, IdsAreCheckedAsReceivedBeforeAnythingHappens) {
  add_model("alpha.gguf");
  // A model whose sidecar gives it an id of exactly 512 bytes.
  const auto long_model = add_model("long.gguf");
  llm::server::sidecar::ModelSidecar sidecar;
  // The sidecar's id stands in place of the file name, so this model answers to 512 x's and not to
  // "long".
  sidecar.id = std::string(512, 'x');
  ASSERT_TRUE(llm::server::sidecar::write_sidecar(long_model, sidecar));

  struct Case {
    const char* label;
    std::string id;
    bool passes;
  } cases[] = {
      {"512 bytes", std::string(512, 'x'), true},
      {"513 bytes", std::string(513, 'x'), false},
      {"empty", "", false},
      {"a leading blank is not trimmed", " alpha", false},
      {"a trailing blank is not trimmed", "alpha ", false},
      {"a tab", "al\tpha", false},
      {"a newline", "alpha\n", false},
      {"U+0085", "alpha\xc2\x85", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = stages().size();
    // The rename comes first and must leave the id alone, or the switch on the next line would not
    // find the model.
    EXPECT_EQ(kind_of(answer("rename_model", {{"id", c.id}, {"label", "Renamed"}})), c.passes ? "" : "invalid_input");
    EXPECT_EQ(kind_of(answer("set_active_model", {{"id", c.id}})), c.passes ? "" : "invalid_input");
    // The suffix keeps this call from removing anything, even for the id that passes: 512 bytes
    // become 517, which is too long, and "" becomes "-gone", which names no model. Either way the
    // answer is the same kind.
    EXPECT_EQ(kind_of(answer("remove_model", {{"id", c.id + "-gone"}})), "invalid_input");
    if (!c.passes) {
      EXPECT_EQ(stages().size(), before) << "a refused id changes no engine status";
      EXPECT_NE(active_id(), std::optional(c.id));
    } else {
      EXPECT_EQ(active_id(), std::optional(c.id));
      EXPECT_EQ(stored_active(), std::optional(c.id));
    }
  }
  // A well-formed id that names no model gets the same kind as a malformed one.
  EXPECT_EQ(kind_of(answer("set_active_model", {{"id", "no-such-model"}})), "invalid_input");
}

TEST_F(ModelLifecycle, RenameTrimsTheLabelAndKeepsItInTheSidecar) {
  const auto path = add_model("alpha.gguf");  // no sidecar yet
  // 64 letters of two bytes make 128 bytes. The label passes at that size and fails at 65 letters,
  // so the limit counts characters and not bytes.
  const std::string greek64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xce\xb1";  // U+03B1, two bytes
    return s;
  }();
  struct Case {
    const char* label;
    std::string given;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"padded on both sides", "  My model \t", "My model"},
      {"64 two-byte letters", greek64, greek64},
      {"65 letters", greek64 + "\xce\xb1", std::nullopt},
      {"a slash", "a/b", std::nullopt},
      {"a backslash", "a\\b", std::nullopt},
      {"two dots", "a..b", std::nullopt},
      {"one dot between letters", "v1.5", "v1.5"},
      {"only blanks", "   ", std::nullopt},
      {"a control character", "a\x07", std::nullopt},
      {"U+0085 inside (at an end it is trimmed as white space)", "a\xc2\x85" "b", std::nullopt},
      {"markup without a slash", "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
  };
  // The newest accepted label, which the sidecar must still hold after every refusal: once the 64
  // letters are stored, the refused 65 must leave them in place. The first case is an accepted
  // one, so the sidecar exists from the first round on.
  std::optional<std::string> last = std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto lists = events("model_list_changed").size();
    EXPECT_EQ(kind_of(answer("rename_model", {{"id", "alpha"}, {"label", c.given}})), c.stored ? "" : "invalid_input");
    if (c.stored) last = c.stored;
    const auto sidecar = llm::server::sidecar::read_sidecar(path);
    ASSERT_EQ(sidecar.has_value(), last.has_value());
    if (sidecar) {
      EXPECT_EQ(sidecar->user_label, last);
      EXPECT_EQ(sidecar->id, "alpha") << "a fresh sidecar carries what the file says";
    }
    // An accepted rename sends exactly one fresh list, a refused one sends none.
    EXPECT_EQ(events("model_list_changed").size(), lists + (c.stored ? 1 : 0));
    if (c.stored) {
      EXPECT_EQ(models_in_last_list().at(0)["name"], *c.stored);
    }
  }
  EXPECT_EQ(kind_of(answer("rename_model", {{"id", "nope"}, {"label", "x"}})), "invalid_input");
}

TEST_F(ModelLifecycle, RenameWhoseSidecarCannotBeWrittenSaysSoAfterTheList) {
  add_model("alpha.gguf");
  // A directory where the sidecar should go: the write fails.
  fs::create_directories(models_dir() / "alpha.json" / "x");
  // An error answer does not mean here that nothing was sent, so the lists are counted before the
  // call.
  const auto lists = events("model_list_changed").size();
  EXPECT_EQ(kind_of(answer("rename_model", {{"id", "alpha"}, {"label", "Kept?"}})), "io_error");
  EXPECT_EQ(events("model_list_changed").size(), lists + 1) << "the fresh list still went out";
}

// ---- set_active_model ----

TEST_F(ModelLifecycle, SetActiveModelOutcomes) {
  add_model("alpha.gguf");
  add_model("beta.gguf");
  add_model("stuck.gguf", engine_gguf("hang"));
  // Bounds the wait for "stuck", which never becomes ready. The other switches in this test end
  // long before the budget or fail at the spawn.
  state_->engine_options.endpoints.ready_budget = std::chrono::seconds(2);
  // Atomic because the hook is run by the command's coroutine while the test reads the count from
  // its own thread.
  std::atomic<int> director_pushes{0};
  network::director_status::set_hook([&](network::BridgeRuntimeContext) -> boost::asio::awaitable<void> {
    ++director_pushes;
    co_return;
  });
  // The hook is global and holds a reference to director_pushes. Locals are destroyed in reverse
  // order, so unhook, declared after the counter, clears the hook while the counter still exists,
  // also when an ASSERT leaves the test early.
  struct Unhook {
    ~Unhook() { network::director_status::set_hook(nullptr); }
  } unhook;

  // Restart, ready.
  EXPECT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  EXPECT_EQ((std::vector<std::string>{"warming 75", "ready 100"}), stages());
  EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
  EXPECT_EQ(stored_active(), std::optional<std::string>("alpha"));
  ASSERT_EQ(frames_of("active_model_changed").size(), 1u);
  // The JSON library keeps object keys sorted, so the dumped text is stable: "id" comes before
  // "type" whatever order they were set in.
  EXPECT_EQ(frames_of("active_model_changed")[0].dump(), R"({"id":"alpha","type":"active_model_changed"})");
  EXPECT_EQ(director_pushes.load(), 1);
  const auto pid = child_pid();
  ASSERT_TRUE(pid);

  // The same file, already served: nothing restarts, no status, but saved and told.
  EXPECT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  EXPECT_EQ(child_pid(), pid);
  // Still the two statuses of the first switch, warming and ready, while the phones' frames go
  // from one to two.
  EXPECT_EQ(stages().size(), 2u);
  EXPECT_EQ(frames_of("active_model_changed").size(), 2u);

  // Not ready in time: the new server stays, the settings file keeps the old model, the phones hear nothing.
  EXPECT_EQ(kind_of(answer("set_active_model", {{"id", "stuck"}})), "engine_load_timeout");
  EXPECT_EQ(stages().back(), "failed 0");
  EXPECT_EQ(stored_status().error, std::optional<std::string>("engine_load_timeout"));
  // After a time-out the records differ: the active id names the new model, whose server is still
  // there, while the settings file keeps the last model that became ready.
  EXPECT_EQ(active_id(), std::optional<std::string>("stuck"));
  EXPECT_EQ(stored_active(), std::optional<std::string>("alpha"));
  EXPECT_EQ(frames_of("active_model_changed").size(), 2u);
  EXPECT_TRUE(process_dead(*pid)) << "the old server was replaced";

  // The spawn fails: the old server is gone and the running path says so.
  fs::remove(program_);
  EXPECT_EQ(kind_of(answer("set_active_model", {{"id", "beta"}})), "backend_unreachable");
  EXPECT_EQ(stored_status().error, std::optional<std::string>("model_load_failed"));
  // The server of "stuck" was stopped before the new one was spawned, so a failed spawn leaves
  // neither a running path nor a child.
  EXPECT_FALSE(running_path());
  EXPECT_FALSE(child_pid());
  EXPECT_EQ(stored_active(), std::optional<std::string>("alpha"));
}

// A switch to a file that cannot serve fails at once with the reason and its sentence, and the model that
// served before serves again.
TEST_F(ModelLifecycle, ASwitchThatCannotServeFailsAtOnceAndTheOldModelStays) {
  add_model("alpha.gguf");
  std::string noise(4096, '\0');
  // A fixed pattern, the same on each run. Its first bytes are 7, 138 and 13, not the letters GGUF
  // that open a model file, so the file can be refused by reading it alone.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) & 0xff);
  add_model("noise.gguf", noise);
  add_model("newer.gguf", engine_gguf("unknown_arch"));
  ASSERT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  const auto pid = child_pid();
  // Marks where the next switch's statuses begin. Alpha's warming and ready are at 0 and 1, so
  // with a count of 2 the switch to "newer" is read from indexes 2 and 3.
  const auto published = stages().size();

  // Refused before anything is stopped.
  const auto refused = json::parse(answer("set_active_model", {{"id", "noise"}}));
  EXPECT_EQ(refused["kind"], "engine_load_failed");
  EXPECT_EQ(refused["reason"], "not_gguf");
  // rfind with position 0 tests for a prefix; the rest of the sentence is left open.
  EXPECT_EQ(refused["hint"].get<std::string>().rfind("The model file could not be read: ", 0), 0u) << refused;
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(stages().size(), published);
  EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
  // Load now, the same.
  EXPECT_EQ(json::parse(answer("warm_llm", {{"modelId", "noise"}}))["reason"], "not_gguf");
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(stages().size(), published);

  // Exits while loading: answered as it happens, not after the readiness budget.
  state_->engine_options.endpoints.ready_budget = std::chrono::seconds(120);
  const auto failed = json::parse(answer("set_active_model", {{"id", "newer"}}));
  EXPECT_EQ(failed["kind"], "engine_load_failed");
  EXPECT_EQ(failed["reason"], "unsupported_arch");
  ASSERT_TRUE(failed["hint"].is_string());
  const auto statuses = events("engine_status:changed");
  // Guards the two indexes read below. More statuses may follow them, because the old model is
  // coming up again, so they are not looked up from the end of the list.
  ASSERT_GT(statuses.size(), published + 1);
  EXPECT_EQ(statuses[published]["stage"], "warming");
  EXPECT_EQ(statuses[published + 1]["error"], "unsupported_arch");
  EXPECT_EQ(statuses[published + 1]["detail"], failed["hint"]);
  EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
  EXPECT_EQ(stored_active(), std::optional<std::string>("alpha"));
  EXPECT_EQ(frames_of("active_model_changed").size(), 1u) << "the phones were told of alpha only";
  // The failed switch is answered before the old model is ready again, so its return has to be
  // waited for.
  ASSERT_TRUE(eventually([&] { return stored_status().ready; })) << stored_status().to_json();
  EXPECT_EQ(running_path(), (models_dir() / "alpha.gguf").string());
  // Unlike the refused file, this one was tried: alpha's server had been stopped and now runs as a
  // new process.
  EXPECT_NE(child_pid(), pid);
}

TEST_F(ModelLifecycle, AFileNotServedByALiveChildIsRestarted) {
  add_model("alpha.gguf");
  ASSERT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  const auto pid = child_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Until the exit watch has seen it, the child still counts as alive.
  ASSERT_TRUE(eventually([&] {
    // The lock is held only for one look at the slot and is released between polls, so that other
    // users of the slot can get in.
    auto slot = state_->llama_server_child->lock_blocking();
    return slot->has_value() && (*slot)->exit_watch().exited();
  }));
  // A running path alone does not prove that a server is alive. If the switch trusted it, the call
  // below would succeed without starting anything.
  ASSERT_TRUE(running_path()) << "the path still names the dead server's file";
  EXPECT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  ASSERT_TRUE(child_pid());
  EXPECT_NE(child_pid(), pid);
  EXPECT_EQ(stored_status().stage, llm::engine::EngineStage::ready);
}

TEST_F(ModelLifecycle, TwoConcurrentSwitchesEndAgreeing) {
  // Alpha takes 1200 ms to load and beta 300 ms. If the switches ran side by side, beta could be
  // ready first and alpha would then overwrite it.
  add_model("alpha.gguf", engine_gguf("", 1200));
  add_model("beta.gguf", engine_gguf("", 300));
  auto a = start("set_active_model", {{"id", "alpha"}});
  // The second starts once the first holds the switch: its server is spawned and warming (alpha loads slowly).
  ASSERT_TRUE(eventually([&] {
    const auto s = stages();
    return std::find(s.begin(), s.end(), "warming 75") != s.end();
  }));
  auto b = start("set_active_model", {{"id", "beta"}});
  ASSERT_TRUE(a->answered_within(std::chrono::seconds(20)));
  ASSERT_TRUE(b->answered_within(std::chrono::seconds(20)));
  // The later switch waits for the earlier one and does not cancel it, so both succeed.
  EXPECT_TRUE(a->answer.get().ok);
  EXPECT_TRUE(b->answer.get().ok);
  // One after the other: the second is the one that stands, everywhere.
  const auto active = active_id();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, "beta");
  EXPECT_EQ(stored_active(), active);
  EXPECT_EQ(live_settings_active(), active);
  ASSERT_TRUE(running_path());
  EXPECT_TRUE(llm::server::sidecar::same_path(*running_path(), models_dir() / (*active + ".gguf")));
  ASSERT_TRUE(child_pid());
  EXPECT_TRUE(alive(*child_pid()));
  EXPECT_EQ(stored_status().stage, llm::engine::EngineStage::ready);
  EXPECT_EQ(frames_of("active_model_changed").back()["id"], *active);
}

// ---- unload_active_model ----

TEST_F(ModelLifecycle, UnloadTwiceAndTheKinds) {
  add_model("alpha.gguf");
  ASSERT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  const auto pid = child_pid();

  // The kind must match exactly: letter case counts and a leading blank is not trimmed.
  for (const char* bad : {"LLM", " llm", "", "both"})
    EXPECT_EQ(kind_of(answer("unload_active_model", {{"kind", bad}})), "invalid_input") << bad;
  EXPECT_TRUE(alive(*pid));

  // The second round finds nothing loaded and must still succeed with the same end state.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(answer("unload_active_model", {{"kind", "llm"}}), "");
    EXPECT_FALSE(child_pid());
    EXPECT_FALSE(running_path());
    EXPECT_FALSE(active_id());
    EXPECT_TRUE(state_->llm_unloaded->load());
  }
  EXPECT_TRUE(process_dead(*pid));
  int unloaded = 0;
  for (const auto& s : stages()) unloaded += s == "unloaded 0";
  EXPECT_EQ(unloaded, 1) << "the equal second status is not published again";
  EXPECT_EQ(stored_active(), std::optional<std::string>("alpha")) << "the settings keep the model";
  EXPECT_EQ(frames_of("active_model_changed").back().dump(), R"({"id":"","type":"active_model_changed"})");
  // The window and the phones are told in both rounds, even though the engine status is published
  // once.
  ASSERT_EQ(events("settings:active-model-changed").size(), 2u);
  EXPECT_EQ(events("settings:active-model-changed").back().dump(), R"({"id":""})");

  // The image side with no image server resident still tells the phones both things.
  EXPECT_EQ(answer("unload_active_model", {{"kind", "image"}}), "");
  ASSERT_EQ(frames_of("image_model_warm_changed").size(), 1u);
  EXPECT_EQ(frames_of("image_model_warm_changed")[0].dump(),
            R"({"model_id":"","type":"image_model_warm_changed","warm":false,"warm_state":"idle"})");
  ASSERT_EQ(frames_of("active_image_model_changed").size(), 1u);
  // An absent image model is sent as null, while an absent chat model is sent as an empty string,
  // so the two frames must be read differently.
  EXPECT_EQ(frames_of("active_image_model_changed")[0].dump(), R"({"model_id":null,"type":"active_image_model_changed"})");

  // Selecting the model again restarts it.
  EXPECT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  EXPECT_TRUE(child_pid());
  // A successful switch lifts the mark that the unload set.
  EXPECT_FALSE(state_->llm_unloaded->load());
}

TEST_F(ModelLifecycle, UnloadDuringALoadEndsItAsCancelled) {
  add_model("alpha.gguf");
  // The 4000 ms load leaves time for the unload to arrive while the switch is still waiting for
  // readiness.
  add_model("slow.gguf", engine_gguf("", 4000));
  ASSERT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  const auto before = frames_of("active_model_changed").size();

  auto load = start("set_active_model", {{"id", "slow"}});
  // Once the path names the slow file, the switch is past stopping alpha. An unload sent earlier
  // could hit the old server instead of the load.
  ASSERT_TRUE(eventually([&] { return running_path() && running_path()->ends_with("slow.gguf"); }));
  const auto loading = child_pid();
  ASSERT_EQ(answer("unload_active_model", {{"kind", "llm"}}), "");
  ASSERT_TRUE(load->answered_within(std::chrono::seconds(10)));
  const auto a = load->answer.get();
  EXPECT_FALSE(a.ok);
  // Both sides are parsed, so the order of the keys does not matter. A cancelled load has a null
  // hint, unlike a load that failed by itself.
  EXPECT_EQ(json::parse(a.json), json::parse(R"({"kind":"engine_load_failed","reason":"cancelled","hint":null})"));

  EXPECT_TRUE(process_dead(*loading));
  EXPECT_FALSE(child_pid());
  EXPECT_FALSE(active_id());
  EXPECT_TRUE(state_->llm_unloaded->load());
  EXPECT_EQ(stored_status().stage, llm::engine::EngineStage::unloaded) << "the cancelled switch published nothing after";
  EXPECT_EQ(frames_of("active_model_changed").size(), before + 1);  // the unload's only
  // A switch saves its model only once the server is ready, so the cancelled one never reached the
  // file.
  EXPECT_EQ(stored_active(), std::optional<std::string>("alpha"));
}

// ---- remove_model ----

TEST_F(ModelLifecycle, RemoveTheServedModelAndAnother) {
  add_model("alpha.gguf");
  add_model("beta.gguf");
  ASSERT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  const auto pid = child_pid();

  // Another model: the server keeps running.
  EXPECT_EQ(answer("remove_model", {{"id", "beta"}}), "");
  EXPECT_FALSE(fs::exists(models_dir() / "beta.gguf"));
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(ids(models_in_last_list()), std::vector<std::string>{"alpha"});

  // Nothing by that id: no event, the server untouched.
  const auto lists = events("model_list_changed").size();
  EXPECT_EQ(kind_of(answer("remove_model", {{"id", "beta"}})), "invalid_input");
  EXPECT_EQ(events("model_list_changed").size(), lists);
  EXPECT_EQ(child_pid(), pid);

  // The served one: the server ends, the active id stays.
  const auto status_count = stages().size();
  EXPECT_EQ(answer("remove_model", {{"id", "alpha"}}), "");
  EXPECT_TRUE(process_dead(*pid));
  EXPECT_FALSE(child_pid());
  EXPECT_FALSE(running_path());
  // The active id now names a model whose file is gone; only the server, the running path and the
  // list reflect the removal.
  EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
  EXPECT_TRUE(models_in_last_list().empty());
  EXPECT_EQ(stages().size(), status_count) << "no engine status";
}

// ---- warm_llm ----

class WarmLlm : public ModelLifecycle {
 protected:
  // The blocks of engine-load.log: "kind token" of each header line.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    std::istringstream in(engine_log());
    std::string line;
    while (std::getline(in, line)) {
      // Header lines start with a six-character mark, which is cut off before the words are read.
      // A header "----- 12 warm_llm_ok alpha k=success" becomes "warm_llm_ok success".
      if (!line.starts_with("----- ")) continue;
      std::istringstream words(line.substr(6));
      std::string seconds, kind, model, token;
      words >> seconds >> kind >> model >> token;
      // Keeps what follows the equals sign. Without one, find gives npos, and npos + 1 wraps to 0,
      // so the whole word is kept.
      out.push_back(kind + " " + token.substr(token.find('=') + 1));
    }
    return out;
  }
};

TEST_F(WarmLlm, LoadsWarmsAndRecords) {
  add_model("alpha.gguf");
  // Must exist before the call, or the entry event would be missed.
  LogCapture logs;
  EXPECT_EQ(answer("warm_llm", {{"modelId", "alpha"}}), "");
  // Unlike set_active_model, this command has a step at 90, the warm-up pass, between loading and
  // ready.
  EXPECT_EQ((std::vector<std::string>{"warming 75", "warming 90", "ready 100"}), stages());
  EXPECT_EQ(active_id(), std::optional<std::string>("alpha"));
  EXPECT_EQ(stored_active(), std::optional<std::string>("alpha"));
  const auto r = records();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0], "warm_llm_started started");
  EXPECT_EQ(r[1], "warm_llm_ok success") << "the stand-in prints its banner";

  // The entry event carries the id's length, never the id.
  const auto entries = logs.with_message("[QUORVA-WARM] entry");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(LogCapture::field(entries[0], "id_len"), "5");
  // "<absent>" is what the helper gives for a field the event does not have.
  EXPECT_EQ(LogCapture::field(entries[0], "model_id"), "<absent>");

  // The active model served by our live child: no restart, straight to 90 and the pass.
  const auto pid = child_pid();
  EXPECT_EQ(answer("warm_llm", {{"modelId", "alpha"}}), "");
  EXPECT_EQ(child_pid(), pid);

  // A refused id leaves no record.
  const auto before = records().size();
  EXPECT_EQ(kind_of(answer("warm_llm", {{"modelId", ""}})), "invalid_input");
  EXPECT_EQ(kind_of(answer("warm_llm", {{"modelId", "a\nb"}})), "invalid_input");
  EXPECT_EQ(records().size(), before);
  // After an unload, an id of no file leaves the started record and the unload in force: the watcher,
  // which reads the mark, must not start some other model.
  ASSERT_EQ(answer("unload_active_model", {{"kind", "llm"}}), "");
  // "missing" is well formed, so it passes the id check and gets a started record, but no closing
  // record follows.
  EXPECT_EQ(kind_of(answer("warm_llm", {{"modelId", "missing"}})), "invalid_input");
  EXPECT_EQ(records().back(), "warm_llm_started started");
  EXPECT_TRUE(state_->llm_unloaded->load());
  EXPECT_FALSE(child_pid());
  // A good id then loads it again and lifts the mark.
  EXPECT_EQ(answer("warm_llm", {{"modelId", "alpha"}}), "");
  EXPECT_FALSE(state_->llm_unloaded->load());
  EXPECT_TRUE(child_pid());
}

TEST_F(WarmLlm, AClassifiedFailureAndAPlainTimeOut) {
  add_model("alpha.gguf");
  add_model("oom.gguf", engine_gguf("oom"));
  add_model("stuck.gguf", engine_gguf("hang"));
  state_->engine_options.endpoints.ready_budget = std::chrono::seconds(2);
  ASSERT_EQ(answer("warm_llm", {{"modelId", "alpha"}}), "");

  // Dies at once with a telling line: classified, without waiting out a budget longer than the call may take.
  state_->engine_options.endpoints.ready_budget = std::chrono::seconds(120);
  const auto oom = answer("warm_llm", {{"modelId", "oom"}});
  // Back to the short budget, so that "stuck" below times out after two seconds.
  state_->engine_options.endpoints.ready_budget = std::chrono::seconds(2);
  const auto error = json::parse(oom);
  EXPECT_EQ(error["kind"], "engine_load_failed");
  const std::string reason = error["reason"];
  // The exact token is left open; it only has to be more telling than the general failure and the
  // time-out.
  EXPECT_NE(reason, "model_load_failed");
  EXPECT_NE(reason, "engine_load_timeout");
  EXPECT_TRUE(error["hint"].is_string());
  bool told = false;
  // All statuses are searched, because the restart of alpha may already have published newer ones.
  for (const auto& s : events("engine_status:changed"))
    told = told || (s["error"] == reason && s.value("detail", "") == error["hint"]);
  EXPECT_TRUE(told) << "the failed status, with the reason's sentence";
  EXPECT_EQ(records().back(), "warm_llm " + reason);
  EXPECT_EQ(active_id(), std::optional<std::string>("alpha")) << "back to the previous model";
  // This differs from set_active_model, which leaves the settings file on the old model when a
  // load fails.
  EXPECT_EQ(stored_active(), std::optional<std::string>("oom")) << "the file keeps the requested one";
  // The previous model's file is started again.
  ASSERT_TRUE(eventually([&] { return stored_status().ready; })) << stored_status().to_json();
  EXPECT_EQ(running_path(), (models_dir() / "alpha.gguf").string());
  EXPECT_TRUE(child_pid());

  // Loads forever, saying nothing telling (only the banner): a plain time-out.
  EXPECT_EQ(kind_of(answer("warm_llm", {{"modelId", "stuck"}})), "engine_load_timeout");
  // The answer and the status call it a time-out, while the log record carries the general token
  // model_load_failed.
  EXPECT_EQ(stored_status().error, std::optional<std::string>("engine_load_timeout"));
  EXPECT_EQ(records().back(), "warm_llm model_load_failed");
  // No server remains after this time-out, whereas set_active_model leaves the hung one in place.
  EXPECT_FALSE(child_pid());

  // A failed active model can be retried: nothing serves it, so it is started again.
  ASSERT_EQ(answer("set_active_model", {{"id", "alpha"}}), "");
  ASSERT_EQ(answer("unload_active_model", {{"kind", "llm"}}), "");
  {
    // The unload cleared the active id, so it is put back by hand. The braces release the write
    // lock before warm_llm runs, which needs the same cell.
    auto active = state_->active_llm_model_id->write_blocking();
    *active = "alpha";  // active, but not served
  }
  EXPECT_EQ(answer("warm_llm", {{"modelId", "alpha"}}), "");
  EXPECT_TRUE(child_pid());
  EXPECT_EQ(stored_status().stage, llm::engine::EngineStage::ready);
}

TEST_F(WarmLlm, AFailedWarmUpPassKeepsTheServerAndCutsTheBody) {
  // Longer than the 400 characters that are kept, so that the cut shows.
  const std::string long_error(1000, 'e');
  // Set before the model is loaded, since a child process gets its environment when it is spawned.
  ScopedEnv status_env("QUORVA_STANDIN_CHAT_STATUS", "500");
  ScopedEnv error_env("QUORVA_STANDIN_CHAT_ERROR", long_error);
  add_model("broken.gguf", engine_gguf("chat_error"));
  EXPECT_EQ(kind_of(answer("warm_llm", {{"modelId", "broken"}})), "backend_unreachable");
  EXPECT_EQ(stored_status().error, std::optional<std::string>("model_load_failed"));
  EXPECT_TRUE(child_pid()) << "the server stays";
  EXPECT_EQ(active_id(), std::optional<std::string>("broken"));
  EXPECT_EQ(records().back(), "warm_llm_warm_pass_http_error backend_unreachable");
  const auto log_text = engine_log();
  EXPECT_NE(log_text.find("POST /completion returned 500 Internal Server Error"), std::string::npos) << log_text;
  const auto body_at = log_text.find("body: ");
  ASSERT_NE(body_at, std::string::npos);
  const auto line_end = log_text.find('\n', body_at);
  // The 6 is the length of "body: ". With the label at 100 and the line end at 506, the body is
  // 400 characters long.
  EXPECT_EQ(line_end - body_at - 6, ipc::commands::models::lifecycle::kWarmBodyChars) << "only the first 400 characters of the body";

  // Nobody answering at all: the transport failure is recorded. The model is active and served, so the pass
  // goes straight to the port, here a closed one.
  state_->engine_options.endpoints.port = engine_free_port();
  EXPECT_EQ(kind_of(answer("warm_llm", {{"modelId", "broken"}})), "backend_unreachable");
  // Both failed passes answer with the same kind; only the log record tells an HTTP error from a
  // request that got no answer.
  EXPECT_EQ(records().back(), "warm_llm_warm_pass_send_failed backend_unreachable");
}

// ---- the engine watcher and a long switch ----

TEST_F(ModelLifecycle, TheWatcherLeavesATenSecondLoadAlone) {
  add_model("slow.gguf", engine_gguf("", 10'000));
  std::stop_source stop;
  auto cells = state_->engine_context();
  auto run = llm::engine::WatcherRun::start(cells);
  // Set before the watcher is spawned, so that it cannot start a server of its own first.
  state_->llm_unloaded->store(true);  // the watcher stands aside until the switch
  boost::asio::co_spawn(runtime_.executor(),
                        llm::engine::watcher_task(app(), cells, std::move(run), options_, stop.get_token()),
                        boost::asio::detached);
  auto load = start("set_active_model", {{"id", "slow"}});
  ASSERT_TRUE(eventually([&] { return child_pid().has_value(); }));
  // Taken while the load is still running, so comparing it after the answer covers nearly the
  // whole ten seconds.
  const auto pid = child_pid();
  ASSERT_TRUE(load->answered_within(std::chrono::seconds(20)));
  EXPECT_TRUE(load->answer.get().ok);
  EXPECT_EQ(child_pid(), pid) << "the watcher never replaced the loading server";
  EXPECT_EQ(stored_status().stage, llm::engine::EngineStage::ready);
  stop.request_stop();
  // The watcher was spawned detached, so there is nothing to join. The pause gives it time to see
  // the stop request before the fixture is torn down.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace quorva::testing

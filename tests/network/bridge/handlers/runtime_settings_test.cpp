// "tokenize", "ctx_length_set" (with the restart of the stand-in llama-server), the memory estimate and
// "delete_model", on the real state.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "llm/engine/swap.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge/handlers/runtime_settings.hpp"
#include "network/bridge/handlers/runtime_settings/ctx_length.hpp"
#include "support/engine_boot.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"
#include "support/sent_messages.hpp"
#include "handler_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
namespace ctx = network::bridge::handlers::runtime_settings::ctx_length;
constexpr std::uint64_t MiB = 1024 * 1024;

state::BootOptions engine_boot() {
  return testing::engine_boot_on_free_port(std::chrono::seconds(3), std::chrono::milliseconds(800));
}

class RuntimeSettings : public HandlerFixture {
 protected:
  // The peer subscription is made here, before a test can send its first request, so peer_frames()
  // can count what a request told the peers from zero.
  RuntimeSettings() : HandlerFixture(engine_boot()) {
    program_ = private_llama_standin(home_.app_data() / "llama");
    add_model("alpha");
    add_model("beta");
    peers_.emplace(state_->peer_broadcast.subscribe());
  }
  // The derived destructor runs before the inherited state goes away, so a child that a test left
  // running can still be reached and killed through state_.
  ~RuntimeSettings() override { llm::engine::status::kill_server_child_blocking(state_->llama_server_child); }

  std::filesystem::path model_path(const std::string& id) { return home_.app_data() / "models" / (id + ".gguf"); }
  void add_model(const std::string& id) {
    std::filesystem::create_directories(home_.app_data() / "models");
    std::ofstream(model_path(id), std::ios::binary) << standin_gguf();
  }

  // When no reply comes within 20 seconds the result is a null json. The caller's comparison then
  // fails, and no empty optional is dereferenced.
  json ask(const std::shared_ptr<TestSession>& s, json frame) {
    EXPECT_TRUE(send(s, frame).has_value());
    auto reply = next(s, std::chrono::seconds(20));
    return reply ? *reply : json();
  }
  // A null id or length leaves its key out of the frame, so the nullptr rows of the tables below
  // test an absent field, not a JSON null.
  json set_ctx(const std::shared_ptr<TestSession>& s, json id, json length) {
    json frame = {{"type", "ctx_length_set"}, {"request_id", "c"}};
    if (!id.is_null()) frame["model_id"] = std::move(id);
    if (!length.is_null()) frame["ctx_length"] = std::move(length);
    return ask(s, frame);
  }
  // The whole frame is built, with the request id that set_ctx() sends, so a comparison also fails
  // on an extra or missing field.
  static json ctx_error(const char* reason) {
    return {{"type", "ctx_length_set_error"}, {"request_id", "c"}, {"reason", reason}};
  }
  // ASSERT_EQ returns from this helper alone, not from the calling test. A test that depends on a
  // running process has to check child_pid() itself.
  void serve(const std::string& id) {
    auto s = session();
    ASSERT_EQ(ask(s, {{"type", "set_active_model"}, {"request_id", "s"}, {"id", id}})["type"], "set_active_model_reply");
  }
  // An empty result covers three cases alike: no sidecar could be read, it holds no runtime
  // overrides, or the overrides hold no length.
  std::optional<std::uint32_t> stored_ctx(const std::string& id) {
    auto sc = llm::server::sidecar::read_sidecar(model_path(id));
    if (!sc || !sc->runtime_overrides) return std::nullopt;
    return sc->runtime_overrides->context_length;
  }
  // Empty when the slot holds no child. Comparing the values from before and after a request is
  // how the tests tell a restart from a server left alone.
  std::optional<int> child_pid() {
    auto slot = state_->llama_server_child->lock_blocking();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->pid();
  }
  // Reading does not use the frames up: a test may ask for the same type several times and gets
  // the same ones again.
  std::vector<json> peer_frames(std::string_view type) { return peers_->of(type); }
  // Covers the whole test so far in the order published, including what serve() caused. Tests
  // therefore look at the end of the list or compare its size with an earlier one.
  std::vector<json> statuses() {
    std::vector<json> out;
    for (const auto& e : window_->events())
      if (e.name == "engine_status:changed") out.push_back(json::parse(e.payload));
    return out;
  }
  std::uint64_t file_size(const std::string& id) { return std::filesystem::file_size(model_path(id)); }

  std::filesystem::path program_;
  std::optional<PhoneMessages> peers_;
};

TEST_F(RuntimeSettings, TokenCounts) {
  struct Case {
    json text;
    std::uint64_t tokens;
  };
  // The counts fit four bytes to a token, rounded up: "abcde" is 5 bytes and gives 2. Two euro
  // signs are 6 bytes in UTF-8 and also give 2, where counting characters would give 1. Text that
  // is absent or not a string counts as 0 and is no error.
  const std::vector<Case> cases = {
      {"", 0}, {"abcd", 1}, {"abcde", 2}, {"\u20ac\u20ac", 2}, {nullptr, 0}, {5, 0},
  };
  auto s = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.dump());
    json frame = {{"type", "tokenize"}, {"request_id", "t"}};
    if (!c.text.is_null()) frame["text"] = c.text;
    EXPECT_EQ(ask(s, frame), (json{{"type", "tokenize_reply"}, {"request_id", "t"}, {"tokens", c.tokens}}));
  }
}

TEST_F(RuntimeSettings, RefusedRequestsStoreNothing) {
  struct Case {
    json id;
    json length;
    const char* reason;
  };
  // 511 and 1,048,577 lie one step outside the accepted range. A fraction, a negative number and a
  // numeral in quotes are refused for their kind, so -1 gives "invalid_input" and not
  // "out_of_range". "nope" is a well-formed id without a model file, which is why it gets a reason
  // of its own.
  const std::vector<Case> cases = {
      {"alpha", 511, "out_of_range"},
      {"alpha", 1'048'577, "out_of_range"},
      {"alpha", 4096.5, "invalid_input"},
      {"alpha", -1, "invalid_input"},
      {"alpha", "4096", "invalid_input"},
      {"alpha", nullptr, "invalid_input"},
      {nullptr, 4096, "invalid_input"},
      {5, 4096, "invalid_input"},
      {"", 4096, "invalid_input"},
      {std::string(513, 'a'), 4096, "invalid_input"},
      {"alpha\n", 4096, "invalid_input"},
      {"nope", 4096, "model_not_found"},
  };
  auto s = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump() + " " + c.length.dump());
    EXPECT_EQ(set_ctx(s, c.id, c.length), ctx_error(c.reason));
  }
  // add_model() writes no sidecar, so one found here could only have come from a refused request.
  EXPECT_FALSE(llm::server::sidecar::read_sidecar(model_path("alpha")));
  EXPECT_TRUE(peer_frames("ctx_length_changed").empty());
}

TEST_F(RuntimeSettings, BoundsAreAcceptedForAModelThatIsNotActive) {
  auto s = session();
  // Both ends of the range are themselves allowed. Nothing is served in this test, so beta is not
  // active and each reply must say that no reload is needed.
  for (std::uint64_t length : {512ull, 1'048'576ull}) {
    const auto reply = set_ctx(s, "beta", length);
    EXPECT_EQ(reply["type"], "ctx_length_set_reply");
    EXPECT_EQ(reply["ctx_length"], length);
    EXPECT_EQ(reply["reload_required"], false);
    EXPECT_EQ(stored_ctx("beta"), length);
  }
  EXPECT_FALSE(child_pid()) << "never restarts an engine for another model";
  const auto told = peer_frames("ctx_length_changed");
  ASSERT_EQ(told.size(), 2u);
  // The estimate is copied from the frame under test, so this holds the other values and the set
  // of keys but not the amount. The RamEstimate table checks amounts.
  EXPECT_EQ(told[1], (json{{"type", "ctx_length_changed"},
                           {"request_id", nullptr},
                           {"model_id", "beta"},
                           {"ctx_length", 1'048'576},
                           {"is_active", false},
                           {"reload_required", false},
                           {"ram_estimate_bytes", told[1]["ram_estimate_bytes"]}}));
  bool window_told = false;
  // Each matching event overwrites the result, so the last one decides: the event for 512 gives
  // false, and the one for 1,048,576 must equal the peers' second frame.
  for (const auto& e : window_->events())
    if (e.name == "ctx_length_changed") window_told = json::parse(e.payload) == told[1];
  EXPECT_TRUE(window_told);
}

TEST_F(RuntimeSettings, TheActiveModelRestartsOnlyWhenItsLengthChanges) {
  serve("alpha");
  const auto first = child_pid();
  ASSERT_TRUE(first);
  auto s = session();

  auto reply = set_ctx(s, "alpha", 8192);
  EXPECT_EQ(reply["type"], "ctx_length_set_reply");
  EXPECT_EQ(reply["reload_required"], true);
  EXPECT_EQ(reply["ctx_length"], 8192);
  // No layer or head metadata: two 16 MiB blocks for 8,192 tokens, the whole file and 512 MiB.
  EXPECT_EQ(reply["ram_estimate_bytes"], 2 * 16 * MiB + file_size("alpha") + 512 * MiB);
  // A new pid shows that the process was really replaced; the reply's reload_required alone would
  // not prove it.
  const auto second = child_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  const auto st = statuses();
  // Stops the test before size() - 3 can wrap around to a huge index. The three stages are counted
  // from the end because serve() may have published statuses of its own.
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st[st.size() - 3]["stage"], "starting");
  EXPECT_EQ(st[st.size() - 3]["percent"], 40);
  EXPECT_EQ(st[st.size() - 2]["stage"], "warming");
  EXPECT_EQ(st.back()["stage"], "ready");
  ASSERT_EQ(peer_frames("ctx_length_changed").size(), 1u);
  EXPECT_EQ(peer_frames("ctx_length_changed")[0]["is_active"], true);
  EXPECT_EQ(peer_frames("ctx_length_changed")[0]["reload_required"], true);

  // The length stored by the first request now equals the requested one, so the request succeeds
  // but the server process must stay the same.
  reply = set_ctx(s, "alpha", 8192);
  EXPECT_EQ(reply["reload_required"], false);
  EXPECT_EQ(child_pid(), second) << "the same length restarts nothing";
  EXPECT_EQ(stored_ctx("alpha"), 8192u);
}

// Whether the model is active is decided under the switch lock: a switch that lands while the change waits
// for the lock keeps its own model served, and the change restarts nothing.
TEST_F(RuntimeSettings, AChangeThatWaitedBehindASwitchLeavesTheNewModelServed) {
  serve("alpha");
  const auto cells = state_->engine_context();
  // Holding the switch lock here parks the change at a known point, so the switch to beta lands in
  // between on every run and not by lucky timing.
  auto hold = cells.switch_lock->lock_blocking();
  // With zero waiters at the start, a later count of one can only be the change itself.
  ASSERT_EQ(cells.switch_lock->waiting(), 0u) << "nothing else of this test stands at the lock";
  // Taken after serve(), so the statuses of alpha's own start are not held against the change.
  const auto statuses_before = statuses().size();

  auto s = session();
  // The dispatch reads the frame's text as a view: the text outlives it.
  const std::string text =
      json{{"type", "ctx_length_set"}, {"request_id", "c"}, {"model_id", "alpha"}, {"ctx_length", 8192}}.dump();
  auto context = state_->bridge_runtime_context();
  // The session awaits its handler, which will wait for the lock this test holds: not awaited until released.
  auto pending = boost::asio::co_spawn(
      rt_.executor(), network::bridge::router::dispatch_frame(text, context, s->cancel_flags, s->outbound(), s->device_id),
      boost::asio::use_future);
  // The change stores the length first, then (alpha active when it looked) stands at the lock: the only
  // waiter there is the change itself.
  ASSERT_TRUE(soon([&] { return stored_ctx("alpha") == 8192u && cells.switch_lock->waiting() == 1; },
                   std::chrono::seconds(120)))
      << "stored " << stored_ctx("alpha").value_or(0) << ", waiting " << cells.switch_lock->waiting() << ", answered "
      << s->inbound().try_receive().value_or("nothing");
  EXPECT_FALSE(s->inbound().try_receive()) << "no answer while the change waits";

  // A switch to beta, made while the change waits.
  llm::engine::swap::ReplaceOptions how;
  how.active_id = "beta";
  // This runs while the test holds the switch lock, so replace_server must not take that lock
  // itself, or the call would wait for good.
  auto started = run(llm::engine::swap::replace_server(cells, state_->engine_record(), model_path("beta"), std::move(how)));
  ASSERT_TRUE(started.has_value());
  const int beta_pid = started->pid;
  // Released only once beta is in place. Released earlier, the change could still find alpha
  // active and restart it, and the test would no longer cover the late switch.
  hold.unlock();

  // Has to follow the unlock: the handler cannot finish while the lock is held, and get() blocks
  // until it does.
  ASSERT_TRUE(pending.get().has_value());
  const auto reply = next(s, std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "ctx_length_set_reply");
  EXPECT_EQ((*reply)["reload_required"], false);
  // The restart that happened is the switch's: beta's server stays, alpha was not started over it.
  EXPECT_EQ(child_pid(), beta_pid);
  EXPECT_EQ(*state_->running_model_path->read_blocking(), model_path("beta").string());
  EXPECT_EQ(active(), "beta");
  // Equal counts also mean that the direct replace_server call above published no status.
  EXPECT_EQ(statuses().size(), statuses_before) << "the change published no restart of its own";
  EXPECT_EQ(stored_ctx("alpha"), 8192u) << "the length waits for alpha's next start";
  const auto told = peer_frames("ctx_length_changed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["is_active"], false);
  EXPECT_EQ(told[0]["model_id"], "alpha");
}

TEST_F(RuntimeSettings, AFailedRestartAnswersItsCodeKeepsTheLengthAndTellsNoOne) {
  serve("alpha");
  // The program is moved away after alpha has started, so the first start succeeds and the restart
  // finds nothing to run.
  std::filesystem::rename(program_, program_.string() + ".away");
  auto s = session();
  LogCapture logs;
  EXPECT_EQ(set_ctx(s, "alpha", 2048), ctx_error("model_load_failed"));
  // The length is stored before the restart is tried, and a failed restart does not roll it back.
  EXPECT_EQ(stored_ctx("alpha"), 2048u);
  EXPECT_TRUE(peer_frames("ctx_length_changed").empty());
  EXPECT_EQ(statuses().back()["error"], "model_load_failed");
  EXPECT_EQ(logs.field_of("ctx_length_set: engine reload failed", "reason"), "model_load_failed");
  // The old server is gone as well: after a failed restart no process is left serving the former
  // length.
  EXPECT_FALSE(child_pid());
}

TEST_F(RuntimeSettings, ASidecarThatCannotBeWrittenAnswersIoBeforeAnyRestart) {
  serve("alpha");
  const auto pid = child_pid();
  // A directory where the sidecar belongs: the replace cannot land.
  std::filesystem::create_directories(home_.app_data() / "models" / "alpha.json" / "in-the-way");
  auto s = session();
  EXPECT_EQ(set_ctx(s, "alpha", 2048), ctx_error("io"));
  // The sidecar is written before the engine is touched, so a failed write leaves the same process
  // running, unlike a failed restart, which leaves none.
  EXPECT_EQ(child_pid(), pid);
  EXPECT_TRUE(peer_frames("ctx_length_changed").empty());
}

TEST(RamEstimate, Table) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A zero stands for a value that the model's metadata does not give.
  auto meta = [](std::uint64_t size, std::uint32_t layers, std::uint32_t heads, std::uint32_t kv, std::uint32_t embed) {
    llm::metadata::ModelMetadata m;
    m.size_bytes = size;
    m.layer_count = layers;
    m.head_count = heads;
    m.head_count_kv = kv;
    m.embedding_length = embed;
    return m;
  };
  // An empty argument leaves that override unset, which differs from 0: zero GPU layers with
  // automatic offload off drops the file's size from the estimate.
  auto overrides = [](std::optional<std::uint32_t> ctx_len, std::optional<std::uint32_t> gpu_layers,
                      std::optional<bool> automatic) {
    llm::RuntimeOverrides o;
    o.context_length = ctx_len;
    o.gpu_layers = gpu_layers;
    o.gpu_offload_auto = automatic;
    return o;
  };
  struct Case {
    const char* name;
    llm::metadata::ModelMetadata m;
    llm::RuntimeOverrides o;
    std::uint64_t bytes;
  };
  // Each sum is context memory, the offloaded share of the file and a fixed 512 MiB. With full
  // metadata the context takes 4096 tokens * 32 layers * 128 (4096 / 32 heads) * 8 * 4 = 512 MiB.
  // Without heads it is 512 KiB per layer for each 4,096 tokens, so 4 layers at 16,384 tokens give
  // 4 * 4 * 512 KiB. Without layers it is 16 MiB per block. Offloading 16 of 32 layers counts 500
  // of 1,000 bytes, and 64 counts as 32. Sums too large for 64 bits stop at the maximum and do not
  // wrap.
  const std::vector<Case> cases = {
      {"no metadata", meta(1000, 0, 0, 0, 0), overrides({}, {}, {}), 16 * MiB + 1000 + 512 * MiB},
      {"no metadata, short context", meta(1000, 0, 0, 0, 0), overrides(512, {}, {}), 16 * MiB + 1000 + 512 * MiB},
      {"layers without heads", meta(1000, 4, 0, 0, 0), overrides(16384, {}, {}), 4 * 4 * 524'288 + 1000 + 512 * MiB},
      {"full metadata", meta(1000, 32, 32, 8, 4096), overrides(4096, {}, {}), 4096ull * 32 * 128 * 8 * 4 + 1000 + 512 * MiB},
      {"no offload", meta(1000, 32, 32, 8, 4096), overrides(4096, 0, false), 4096ull * 32 * 128 * 8 * 4 + 512 * MiB},
      {"half offload", meta(1000, 32, 0, 0, 0), overrides({}, 16, false), 32 * 524'288 + 500 + 512 * MiB},
      {"more layers than the model", meta(1000, 32, 0, 0, 0), overrides({}, 64, false), 32 * 524'288 + 1000 + 512 * MiB},
      {"automatic offload counts the whole file", meta(1000, 32, 0, 0, 0), overrides({}, 0, true), 32 * 524'288 + 1000 + 512 * MiB},
      {"hostile layer count and length", meta(1000, 0xFFFFFFFF, 0, 0, 0), overrides(0xFFFFFFFF, {}, {}), kMax},
      {"hostile heads", meta(1000, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF), overrides(0xFFFFFFFF, {}, {}), kMax},
      {"hostile size", meta(kMax, 0, 0, 0, 0), overrides({}, {}, {}), kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctx::estimate_from(c.m, c.o), c.bytes);
  }
}

// ---- delete_model ----

TEST_F(RuntimeSettings, DeleteAnswers) {
  auto s = session();
  // An id of nothing but spaces is trimmed to an empty one, which is echoed in the reply and
  // answered "io", while a real but unknown id gets "not_found".
  EXPECT_EQ(ask(s, {{"type", "delete_model"}, {"request_id", "d"}, {"model_id", "  "}}),
            (json{{"type", "delete_model_error"}, {"request_id", "d"}, {"model_id", ""}, {"reason", "io"}}));
  EXPECT_EQ(ask(s, {{"type", "delete_model"}, {"request_id", "d"}, {"model_id", "nope"}}),
            (json{{"type", "delete_model_error"}, {"request_id", "d"}, {"model_id", "nope"}, {"reason", "not_found"}}));
  // "id" is read when "model_id" is not text; white space around it goes.
  EXPECT_EQ(ask(s, {{"type", "delete_model"}, {"request_id", "d"}, {"model_id", 3}, {"id", " beta "}}),
            (json{{"type", "delete_model_ok"}, {"request_id", "d"}, {"model_id", "beta"}}));
  EXPECT_FALSE(std::filesystem::exists(model_path("beta")));
  const auto removed = peer_frames("model_removed");
  // One frame after three requests: the two refused ones told the peers nothing.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (json{{"type", "model_removed"}, {"model_id", "beta"}}));

  EXPECT_TRUE(send(s, {{"type", "delete_model"}, {"model_id", "alpha"}}).has_value());
  EXPECT_TRUE(quiet(s)) << "no request id: nothing at all";
  // The file must still be there, which shows that a request without an id is not carried out, and
  // not merely left unanswered.
  EXPECT_TRUE(std::filesystem::exists(model_path("alpha")));
}

TEST_F(RuntimeSettings, DeletingTheServedModelStopsTheServerFirst) {
  serve("alpha");
  // Without a running server at this point, the check below that none is left would pass without
  // proving anything.
  ASSERT_TRUE(child_pid());
  auto s = session();
  EXPECT_EQ(ask(s, {{"type", "delete_model"}, {"request_id", "d"}, {"model_id", "alpha"}})["type"], "delete_model_ok");
  EXPECT_FALSE(child_pid());
  // The record of the running model must be cleared along with the child, or the state would go on
  // naming a file that no longer exists.
  EXPECT_FALSE(*state_->running_model_path->read_blocking());
  EXPECT_FALSE(std::filesystem::exists(model_path("alpha")));
}

}  // namespace
}  // namespace quorva::testing

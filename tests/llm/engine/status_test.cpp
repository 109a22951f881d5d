// The engine status record, its window and phone forms, and its publication.

#include <gtest/gtest.h>

#include "llm/engine/engine_fixture.hpp"
#include "network/director_status.hpp"
#include "support/log_capture.hpp"

namespace quorva::llm::engine {
namespace {

using status::build_active_model_changed_event;
using status::build_engine_status_frame;
using testing::run_on;

// The payload is compared as exact text, so a change of key order or escaping fails here as well
// as a changed value. In these rows "error" is written as null when there is none, while "detail",
// "model_id" and "file_name" are left out when unset.
TEST(EngineStatusRecord, WindowPayloadKeysAndOrder) {
  struct Case {
    EngineStatus status;
    std::string json;
  } cases[] = {
      {EngineStatus{}, R"({"ready":false,"percent":0,"stage":"probing","error":null})"},
      {EngineStatus::of(true, 100, EngineStage::ready), R"({"ready":true,"percent":100,"stage":"ready","error":null})"},
      {EngineStatus::failed("no_models_installed"),
       R"({"ready":false,"percent":0,"stage":"failed","error":"no_models_installed"})"},
      {EngineStatus::failed_with_detail("model_too_large", "Try a smaller quant."),
       R"({"ready":false,"percent":0,"stage":"failed","error":"model_too_large","detail":"Try a smaller quant."})"},
      {EngineStatus::of(false, 0, EngineStage::unloaded), R"({"ready":false,"percent":0,"stage":"unloaded","error":null})"},
      // A failed start of one model names it and its file, after the rest.
      {EngineStatus::failed_with_detail("model_load_failed", "Engine: bad").for_model("tiny", "tiny \"1\".gguf"),
       R"({"ready":false,"percent":0,"stage":"failed","error":"model_load_failed","detail":"Engine: bad",)"
       R"("model_id":"tiny","file_name":"tiny \"1\".gguf"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_json(), c.json);
  // Nothing walks the enum by itself, so a new stage is checked only once it has a row here.
  const std::pair<EngineStage, std::string_view> names[] = {
      {EngineStage::probing, "probing"}, {EngineStage::installing, "installing"}, {EngineStage::starting, "starting"},
      {EngineStage::warming, "warming"}, {EngineStage::ready, "ready"},           {EngineStage::failed, "failed"},
      {EngineStage::unloaded, "unloaded"}};
  for (auto [stage, name] : names) EXPECT_EQ(status::to_string(stage), name);
}

// The limit of 400 counts characters, not bytes, and applies when the status is built, so each
// reader of the record sees the same shortened text.
TEST(EngineStatusRecord, DetailIsCutByCharactersAndBlankDetailIsDropped) {
  const auto long_ascii = EngineStatus::failed_with_detail("e", std::string(500, 'x'));
  ASSERT_TRUE(long_ascii.detail);
  EXPECT_EQ(*long_ascii.detail, std::string(400, 'x'));

  // 399 ASCII characters then multi-byte ones: the cut falls after the 400th character, whole.
  std::string mixed = std::string(399, 'a') + "\u00e9\u00e9\u20ac";
  // The input has 402 characters: 399 letters, two accented ones and the euro sign. The first
  // accented letter is the 400th and stays, which makes 401 bytes in UTF-8. A cut at 400 bytes
  // would split that letter and leave invalid text.
  const auto cut = EngineStatus::failed_with_detail("e", mixed);
  EXPECT_EQ(*cut.detail, std::string(399, 'a') + "\u00e9");

  std::string emoji;
  for (int i = 0; i < 450; ++i) emoji += "\U0001F600";
  // Four bytes per emoji: 450 go in, 400 stay, so 1600 bytes are expected.
  EXPECT_EQ(EngineStatus::failed_with_detail("e", emoji).detail->size(), 400u * 4);

  // The last value holds a no-break space and an ideographic space, which a test for ASCII
  // whitespace would take for content.
  for (std::string blank : {"", "   \n\t  \r\n", "\u00a0\u3000 "}) {
    const auto s = EngineStatus::failed_with_detail("oops", blank);
    EXPECT_FALSE(s.detail) << blank;
    EXPECT_EQ(s.to_json(), R"({"ready":false,"percent":0,"stage":"failed","error":"oops"})");
    // A dropped detail looks different on each side: the window's JSON has no such key, the
    // phone's frame has it with null.
    EXPECT_TRUE(build_engine_status_frame(s, std::nullopt)["detail"].is_null());
  }
  // Kept untrimmed when there is something in it.
  EXPECT_EQ(*EngineStatus::failed_with_detail("e", "  why \n").detail, "  why \n");
}

TEST(EngineStatusRecord, PhoneFrames) {
  const auto frame = build_engine_status_frame(EngineStatus::failed_with_detail("x", "y"), std::string("m1"));
  // The frame's keys come out in alphabetical order, unlike the window payload, which keeps its
  // own order.
  EXPECT_EQ(frame.dump(),
            R"({"detail":"y","error":"x","model_id":"m1","percent":0,"ready":false,"request_id":null,"stage":"failed","type":"engine_status_changed"})");
  const auto none = build_engine_status_frame(EngineStatus::of(true, 100, EngineStage::ready), std::nullopt);
  // Absent values stay in the frame as null, so the count is eight with or without an error, a
  // detail or a model.
  EXPECT_EQ(none.size(), 8u);
  EXPECT_TRUE(none["model_id"].is_null());
  EXPECT_TRUE(none["error"].is_null());
  EXPECT_TRUE(none["detail"].is_null());
  EXPECT_EQ(build_active_model_changed_event("qwen").dump(), R"({"id":"qwen","type":"active_model_changed"})");
  // The failed model's file is the window's: a phone's frame keeps its eight keys.
  const auto named = build_engine_status_frame(
      EngineStatus::failed_with_detail("x", "y").for_model("m2", "m2.gguf"), std::string("m1"));
  // The frame's "model_id" comes from the second argument, the active model, and not from the
  // status: "m1" is kept although the status names "m2".
  EXPECT_EQ(named, frame);
}

class StatusPublication : public testing::EngineFixture {};

// Four calls give three publications, because a new status is compared with the one in the cell
// before it is sent.
TEST_F(StatusPublication, PublishesChangesOnlyToWindowAndPhones) {
  const auto cell = state_->engine_status;
  run_on(runtime_, set_status(app(), cell, false, 5, EngineStage::probing));
  // Equal to the stored value: nothing goes out.
  run_on(runtime_, set_status(app(), cell, false, 5, EngineStage::probing));
  *state_->active_llm_model_id->write_blocking() = "qwen-7b";
  // The active id was written just before this call, and that is why this frame names "qwen-7b"
  // while the first one has null: the id is looked up at publication.
  run_on(runtime_, set_failed_with_detail(app(), cell, "model_too_large", "first", 3));
  // Only the detail differs: published.
  run_on(runtime_, set_failed_with_detail(app(), cell, "model_too_large", "second", 3));

  EXPECT_EQ(stages(), (std::vector<std::string>{"probing 5", "failed 0", "failed 0"}));
  EXPECT_EQ(events("engine_status:changed").back()["detail"], "second");
  const auto sent = frames_of("engine_status_changed");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0]["model_id"].is_null());
  EXPECT_EQ(sent[1]["model_id"], "qwen-7b");
  EXPECT_EQ(sent[2]["detail"], "second");
  // The active model's id goes into the phone frame only. The stored record still equals one built
  // without a model.
  EXPECT_EQ(stored_status(), EngineStatus::failed_with_detail("model_too_large", "second"));
}

TEST_F(StatusPublication, FailuresAreLoggedAndSurviveAFailingWindowOrNoState) {
  testing::LogCapture logs;
  // Only the next emission to the window fails, so the later "ready 100" gets through.
  window_->fail_next(1);
  run_on(runtime_, set_failed(app(), state_->engine_status, "no_models_installed", 7));
  // The window missed it, the phones did not, and the value is stored.
  EXPECT_TRUE(events("engine_status:changed").empty());
  EXPECT_EQ(frames_of("engine_status_changed").size(), 1u);
  EXPECT_EQ(stored_status().error, "no_models_installed");
  // The count is the call's last argument. It goes to the log and is not part of the status.
  EXPECT_EQ(logs.field_of("engine prepare stage", "count"), "7");
  EXPECT_EQ(logs.field_of("engine prepare stage", "error"), "no_models_installed");
  EXPECT_FALSE(logs.field_of("engine prepare stage", "has_detail"));

  // Without a managed state only the window hears of it.
  run_on(runtime_, set_status(App{window_, nullptr}, state_->engine_status, true, 100, EngineStage::ready));
  // The cell is passed apart from the state, so a status can be set without one. The phone count
  // below stays at 1, since that broadcast belongs to the state.
  EXPECT_EQ(stages().back(), "ready 100");
  EXPECT_EQ(frames_of("engine_status_changed").size(), 1u);
}

TEST_F(StatusPublication, ActiveModelChangeReachesPhonesWindowAndDirector) {
  std::vector<std::optional<std::string>> director_saw;
  // The hook reads the id through its context when it runs, not from the broadcast's argument, so
  // the active id has to be written before the broadcast.
  network::director_status::set_hook([&](network::BridgeRuntimeContext ctx) -> boost::asio::awaitable<void> {
    auto id = co_await ctx.active_llm_model_id->read();
    director_saw.push_back(*id);
  });
  *state_->active_llm_model_id->write_blocking() = "gemma";
  run_on(runtime_, broadcast_active_model_changed(app(), state_->peer_broadcast, "gemma"));
  // The hook holds a reference to a local vector, so it has to be removed before this test
  // returns.
  network::director_status::set_hook(nullptr);
  // No hook: still fine.
  run_on(runtime_, broadcast_active_model_changed(app(), state_->peer_broadcast, "gemma"));

  EXPECT_EQ(frames_of("active_model_changed").size(), 2u);
  EXPECT_EQ(frames_of("active_model_changed")[0], build_active_model_changed_event("gemma"));
  const auto ev = events("settings:active-model-changed");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], nlohmann::json({{"id", "gemma"}}));
  // Two broadcasts, but one entry: the second ran after the hook was removed, while phones and
  // window got both.
  EXPECT_EQ(director_saw, (std::vector<std::optional<std::string>>{"gemma"}));
}

}  // namespace
}  // namespace quorva::llm::engine

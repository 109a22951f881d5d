// "generate", "generate_raw", "cancel" and "resume_generate" through the real dispatch table, against a
// backend whose streams the test feeds token by token.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/bridge/handlers/runtime_settings/generate/pump.hpp"
#include "support/log_capture.hpp"
#include "handler_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;

// Tests work on both ends of a generation: they send frames as a phone and hold the sender that
// feeds the backend's stream. Streams are addressed by the order in which they were opened, from
// 0, so a test with several generations depends on the order of its sends.
class ChatHandlers : public HandlerFixture {
 protected:
  // The order of the list matters: "alpha" comes first and is the one automatic selection falls
  // back to, while "beta" can only be picked for another reason.
  ChatHandlers() {
    backend_->set_models(std::vector<llm::ModelInfo>{model_info("alpha"), model_info("beta")});
    set_active(std::string("alpha"));
  }

  // Keys in extra are copied last and replace a default of the same name, so a test can add fields
  // or override the messages.
  static json generate(const std::string& rid, json extra = json::object()) {
    json f = {{"type", "generate"}, {"request_id", rid}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
    return f;
  }
  // A successful send means only that the stream's channel took the token. It says nothing about
  // the phone having received it, so tests read the frames or poll afterwards. A failed send stops
  // the feeding but not the calling test.
  static void feed(const llm::TokenSender& tx, const std::vector<std::string>& tokens) {
    for (const auto& t : tokens) ASSERT_TRUE(tx.send_blocking(llm::TokenItem(t)).has_value());
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the stream goes on. It
  // is a snapshot: polling has to call it again. The key is the pair of device and request id, and
  // a missing entry gives nullopt.
  std::optional<network::job_records::GenerateReplay> replay(const std::optional<std::string>& device,
                                                            const std::string& rid) {
    auto map = state_->generate_replays->lock_blocking();
    auto it = map->find({device, rid});
    if (it == map->end()) return std::nullopt;
    return it->second;
  }
  // The cancel entries live on the session, not in the shared state, so the same request id may be
  // registered on one connection and unknown on another.
  bool registered(const std::shared_ptr<TestSession>& s, const std::string& rid) {
    return s->cancel_flags->lock_blocking()->contains(rid);
  }
};

TEST_F(ChatHandlers, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
  };
  // The last two cases differ only in how the model list comes back. An empty list means nothing
  // is installed, while a failed listing cannot tell and gives the more general code.
  const Case cases[] = {
      {"no backend", [&] { state_->llm_backend->write_blocking()->reset(); }, "ollama_unreachable"},
      {"no model, none installed",
       [&] {
         set_active(std::nullopt);
         backend_->set_models(std::vector<llm::ModelInfo>{});
       },
       "no_models_installed"},
      {"no model, list fails",
       [&] {
         set_active(std::nullopt);
         backend_->set_models(std::unexpected(llm::BackendError::unreachable("down")));
       },
       "ollama_no_active_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *state_->llm_backend->write_blocking() = backend_;
    // Each round first restores the backend, the active model and the list, because the previous
    // case took one or more of them away. The first case, for instance, leaves no backend behind.
    set_active(std::string("alpha"));
    backend_->set_models(std::vector<llm::ModelInfo>{model_info("alpha")});
    c.arrange();
    auto s = session();
    EXPECT_TRUE(send(s, generate("r1")).has_value());
    auto frame = next(s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (json{{"type", "error"}, {"request_id", "r1"}, {"message", c.code}}));
    EXPECT_FALSE(registered(s, "r1")) << "a refused request leaves no cancel entry";
    EXPECT_EQ(backend_->opened_count(), 0u);
  }
}

TEST_F(ChatHandlers, WithoutARequestIdNothingIsSent) {
  auto s = session();
  // Without an id an error frame could not be matched to a request, so the failure goes back to
  // the caller as malformed_json and the phone gets nothing.
  auto result = send(s, json{{"type", "generate"}, {"messages", json::array()}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, framing::BridgeServerError::Kind::malformed_json);
  EXPECT_TRUE(quiet(s));
}

TEST_F(ChatHandlers, LazyAutoSelectSkipsAStaleLastModel) {
  LogCapture logs;
  set_active(std::nullopt);
  // "gone" is not among the installed models, so the remembered choice is dropped and the first
  // listed one, "alpha", is taken.
  state_->settings->write_blocking()->active_llm_model_id = "gone";
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")).has_value());
  EXPECT_EQ(active(), std::optional<std::string>("alpha"));
  EXPECT_EQ(logs.field_of("bridge: lazy auto-select default model", "used_last"), "true");
  EXPECT_EQ(backend_->stream(0).is_closed(), false);
  EXPECT_EQ(backend_->opened(0).model_id, "alpha");

  // A last model still installed wins over the first listed one.
  set_active(std::nullopt);
  state_->settings->write_blocking()->active_llm_model_id = "beta";
  ASSERT_TRUE(send(s, generate("r2")).has_value());
  // This is read straight after send, without polling, so the model has to be chosen before the
  // handler returns.
  EXPECT_EQ(active(), std::optional<std::string>("beta"));

  // A first model whose header does not read would only fail to load: the pick passes over it.
  auto unreadable = model_info("alpha");
  unreadable.header_readable = false;
  backend_->set_models(std::vector<llm::ModelInfo>{unreadable, model_info("beta")});
  set_active(std::nullopt);
  state_->settings->write_blocking()->active_llm_model_id = "gone";
  ASSERT_TRUE(send(s, generate("r3")).has_value());
  EXPECT_EQ(active(), std::optional<std::string>("beta"));
}

TEST_F(ChatHandlers, VersionsPickPromptOrChat) {
  auto s = session();
  // Both frames carry two top_k values so that the result shows which object was read. Version 1
  // takes 7 from "params" and flattens the messages into one prompt; version 2 takes 9 from
  // "sampling" and hands the messages over as a chat.
  ASSERT_TRUE(send(s, generate("v1", {{"v", "2"}, {"params", {{"top_k", 7}}}, {"sampling", {{"top_k", 9}}}})));
  ASSERT_TRUE(send(s, generate("v2", {{"v", 2}, {"params", {{"top_k", 7}}}, {"sampling", {{"top_k", 9}}},
                                      {"stop_tokens", {"X"}}, {"grammar", "g"}})));
  ASSERT_TRUE(send(s, json{{"type", "generate_raw"}, {"request_id", "raw"}, {"v", 2}}));
  // Asked for before opened(0) to opened(2) are read, since those need all three opens to have
  // happened. The sender itself is not used.
  backend_->stream(2);
  const auto v1 = backend_->opened(0);
  EXPECT_FALSE(v1.chat) << "\"v\": \"2\" (a text) is version 1";
  EXPECT_EQ(v1.sampling.top_k, 7u);
  EXPECT_EQ(v1.prompt, "<|user|>\nhi\n<|assistant|>\n");
  const auto v2 = backend_->opened(1);
  EXPECT_TRUE(v2.chat);
  EXPECT_EQ(v2.sampling.top_k, 9u);
  EXPECT_EQ(v2.sampling.stop, std::optional<std::vector<std::string>>({"X"}));
  EXPECT_EQ(v2.sampling.grammar, std::optional<std::string>("g"));
  ASSERT_EQ(v2.messages.size(), 1u);
  const auto raw = backend_->opened(2);
  // The raw request also says version 2 but stays a plain prompt, so for this frame type the
  // version does not switch to chat. With no sampling fields sent, top_k comes out as 40.
  EXPECT_FALSE(raw.chat);
  EXPECT_EQ(raw.prompt, "") << "generate_raw without a prompt";
  EXPECT_EQ(raw.sampling.top_k, 40u);
}

TEST_F(ChatHandlers, TokensThenDoneWithQueueDepthOnlyInTheFirst) {
  auto other = session(std::string("phone-b"));
  // Phone B's generation is started first and left running. It is the one request counted in the
  // queue_depth of 1 below, and it takes stream 0, so phone A's is stream 1.
  ASSERT_TRUE(send(other, generate("b1")));
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  auto tx = backend_->stream(1);
  feed(tx, {"Hel", "lo"});
  tx.close();
  EXPECT_EQ(next(s), (json{{"type", "token"}, {"request_id", "r1"}, {"delta", "Hel"}, {"queue_depth", 1}}));
  EXPECT_EQ(next(s), (json{{"type", "token"}, {"request_id", "r1"}, {"delta", "lo"}}));
  EXPECT_EQ(next(s), (json{{"type", "done"}, {"request_id", "r1"}}));
  // The done frame can arrive before the cancel entry is removed, so the removal is polled for and
  // not checked at once.
  ASSERT_TRUE(soon([&] { return !registered(s, "r1"); }));
  const auto entry = replay(std::string("phone-a"), "r1");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->done);
  EXPECT_EQ(entry->tokens, (std::vector<std::string>{"Hel", "lo"}));
}

TEST_F(ChatHandlers, ClosedWithoutATokenSendsOnlyDone) {
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  backend_->stream(0).close();
  EXPECT_EQ(next(s), (json{{"type", "done"}, {"request_id", "r1"}}));
  // A stream that opened but served nothing still has a replay entry, with an empty token list. A
  // resume can then answer with done instead of a refusal.
  EXPECT_TRUE(replay(std::string("phone-a"), "r1")->tokens.empty());
}

TEST_F(ChatHandlers, CancelBeforeTheFirstTokenEndsAtTheNextItem) {
  LogCapture logs;
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  auto tx = backend_->stream(0);
  ASSERT_TRUE(send(s, json{{"type", "cancel"}, {"request_id", "r1"}}));
  EXPECT_TRUE(quiet(s)) << "cancel answers nothing and the stream waits for its next item";
  EXPECT_TRUE(logs.has("bridge: cancel signalled"));
  // The cancel flag is looked at only when an item arrives. "late" wakes the stream, is neither
  // sent nor kept for a resume, and the phone gets a normal done instead of an error.
  feed(tx, {"late"});
  EXPECT_EQ(next(s), (json{{"type", "done"}, {"request_id", "r1"}}));
  EXPECT_TRUE(logs.has("bridge: generation cancelled"));
  EXPECT_TRUE(replay(std::string("phone-a"), "r1")->tokens.empty());
  EXPECT_TRUE(soon([&] { return tx.is_closed(); })) << "the backend's request ends with its receiver";

  // Not registered (finished, or never started): no frame, no log.
  logs.clear();
  ASSERT_TRUE(send(s, json{{"type", "cancel"}, {"request_id", "r1"}}));
  ASSERT_TRUE(send(s, json{{"type", "cancel"}, {"request_id", "never"}}));
  EXPECT_TRUE(quiet(s));
  EXPECT_FALSE(logs.has("bridge: cancel signalled"));
}

TEST_F(ChatHandlers, CancelReachesOnlyTheSameConnection) {
  auto first = session();
  auto second = session();  // the same phone, connected again
  ASSERT_TRUE(send(first, generate("r1")));
  auto tx = backend_->stream(0);
  ASSERT_TRUE(send(second, json{{"type", "cancel"}, {"request_id", "r1"}}));
  // Had the cancel reached this connection, the next item would have ended the stream with done. A
  // token frame shows the flag was never set.
  feed(tx, {"a"});
  EXPECT_EQ((*next(first))["type"], "token");
  tx.close();
  EXPECT_EQ((*next(first))["type"], "done");
}

TEST_F(ChatHandlers, ErrorsThroughTheCodeTable) {
  LogCapture logs;
  auto s = session();
  backend_->fail_opens_with(llm::BackendError::too_large());
  ASSERT_TRUE(send(s, generate("open")));
  EXPECT_EQ(next(s), (json{{"type", "error"}, {"request_id", "open"}, {"message", "model_too_large"}}));
  EXPECT_TRUE(logs.has("bridge: backend stream open failed"));
  // The error frame may be read before the handler has finished its own cleanup, hence the
  // polling.
  EXPECT_TRUE(soon([&] { return !registered(s, "open"); }));
  EXPECT_FALSE(replay(std::string("phone-a"), "open")) << "no replay entry for a stream that never opened";

  backend_->fail_opens_with(std::nullopt);
  ASSERT_TRUE(send(s, generate("mid")));
  // The failed open took index 0, so the first stream that really opened here is number 1.
  auto tx = backend_->stream(1);
  feed(tx, {"a"});
  // An error travels through the same channel as the tokens, behind "a". The phone therefore sees
  // the token first and then the error, which closes the request in place of a done frame.
  ASSERT_TRUE(tx.send_blocking(llm::TokenItem(std::unexpected(llm::BackendError::model_not_found("m")))).has_value());
  EXPECT_EQ((*next(s))["type"], "token");
  EXPECT_EQ(next(s), (json{{"type", "error"}, {"request_id", "mid"}, {"message", "ollama_no_active_model"}}));
  EXPECT_TRUE(logs.has("bridge: backend stream errored mid-generation"));
  const auto entry = replay(std::string("phone-a"), "mid");
  ASSERT_TRUE(entry);
  // done means that the stream has ended, not that it went well. The stored code beside it is what
  // tells a failed generation from a complete one.
  EXPECT_TRUE(entry->done);
  EXPECT_EQ(entry->error, std::optional<std::string>("ollama_no_active_model"));
}

TEST_F(ChatHandlers, AClosedQueueLeavesTheRestBuffered) {
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  auto tx = backend_->stream(0);
  feed(tx, {"a"});
  // Waiting for "a" proves that the stream is running before the phone's side is closed, so "b"
  // and "c" are sure to meet a closed queue.
  EXPECT_EQ((*next(s))["delta"], "a");
  s->inbound().close();  // the session ended
  feed(tx, {"b", "c"});
  tx.close();
  // No frame can signal the end any more, so the test polls the replay entry. All three tokens are
  // in it, which lets the phone fetch the missed ones after it reconnects.
  ASSERT_TRUE(soon([&] { return replay(std::string("phone-a"), "r1")->done; }));
  EXPECT_EQ(replay(std::string("phone-a"), "r1")->tokens, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ChatHandlers, AFullQueueHoldsTheStreamWithoutLosingOrReorderingAToken) {
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  auto tx = backend_->stream(0);
  // More than the session's queue holds, and less than it and the token channel hold together, so every send
  // is taken while nothing reads.
  constexpr int kTokens = static_cast<int>(framing::kOutboundCapacity) + 30;
  std::vector<std::string> tokens;
  for (int i = 0; i < kTokens; ++i) tokens.push_back(fmt::format("t{}", i));
  feed(tx, tokens);
  // Nothing has been read yet, so a full queue shows that the stream really is being held back.
  // Closing the sender after this must not drop the tokens still waiting in the channel.
  ASSERT_TRUE(soon([&] { return s->outbound().size() == framing::kOutboundCapacity; }));
  tx.close();
  for (int i = 0; i < kTokens; ++i) {
    auto frame = next(s);
    ASSERT_TRUE(frame) << "token " << i;
    // Frame i has to carry "t" followed by i, which catches a lost, doubled or swapped token at
    // the exact place. Only the delta is compared, because the first frame also has a queue_depth.
    ASSERT_EQ((*frame)["delta"], tokens[i]);
  }
  EXPECT_EQ((*next(s))["type"], "done");
  EXPECT_EQ(replay(std::string("phone-a"), "r1")->tokens, tokens);
}

TEST_F(ChatHandlers, ABusyReplayMapDelaysATokenWithoutLosingIt) {
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  auto tx = backend_->stream(0);
  feed(tx, {"a"});
  EXPECT_EQ((*next(s))["delta"], "a");
  {
    // The test holds the map's lock itself, and the inner scope ends before the next read. Kept
    // any longer, the stream could not go on, and the replay call at the end would wait for a lock
    // its own thread holds.
    auto held = state_->generate_replays->lock_blocking();
    feed(tx, {"b"});
    // One waiter on the lock is the proof that the stream has taken "b" and stands at the step
    // that stores it. Checking the queue earlier could pass merely because "b" had not been picked
    // up.
    ASSERT_TRUE(soon([&] { return state_->generate_replays->waiting() == 1; }));
    EXPECT_EQ(s->inbound().size(), 0u) << "a token is kept for a resume before it goes to the phone";
  }
  EXPECT_EQ((*next(s))["delta"], "b");
  tx.close();
  EXPECT_EQ((*next(s))["type"], "done");
  EXPECT_EQ(replay(std::string("phone-a"), "r1")->tokens, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ChatHandlers, ResumeFromCursors) {
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  auto tx = backend_->stream(0);
  feed(tx, {"a", "b", "c"});
  // Tokens are stored before they are sent, so once three frames have been read the replay entry
  // is known to hold all three.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(s));

  // Still running: the tokens from the cursor, nothing more.
  auto again = session();
  // The cursor is the number of tokens the phone already has: 1 skips "a" and starts at "b". No
  // done follows, as the generation has not ended.
  ASSERT_TRUE(send(again, json{{"type", "resume_generate"}, {"request_id", "r1"}, {"cursor", 1}}));
  EXPECT_EQ(next(again), (json{{"type", "token"}, {"request_id", "r1"}, {"delta", "b"}}));
  EXPECT_EQ(next(again), (json{{"type", "token"}, {"request_id", "r1"}, {"delta", "c"}}));
  EXPECT_TRUE(quiet(again));

  tx.close();
  // This takes the done frame of the original session, so the table below runs against a finished
  // entry.
  ASSERT_TRUE(next(s));
  struct Case {
    json cursor;
    std::vector<std::string> deltas;
  };
  // A null cursor here means that the field is not sent, which counts as 0. Cursor 3 equals the
  // number of tokens and 7 lies beyond it, and both give only done. The text "2" is not a number
  // and is treated like a missing cursor, so everything is sent again.
  const Case cases[] = {{nullptr, {"a", "b", "c"}}, {0, {"a", "b", "c"}}, {3, {}}, {7, {}}, {"2", {"a", "b", "c"}}};
  for (const auto& c : cases) {
    json frame = {{"type", "resume_generate"}, {"request_id", "r1"}};
    if (!c.cursor.is_null()) frame["cursor"] = c.cursor;
    ASSERT_TRUE(send(again, frame));
    for (const auto& d : c.deltas) EXPECT_EQ((*next(again))["delta"], d) << c.cursor;
    EXPECT_EQ(next(again), (json{{"type", "done"}, {"request_id", "r1"}})) << c.cursor;
  }
}

TEST_F(ChatHandlers, ResumeRefusals) {
  LogCapture logs;
  auto a = session();
  ASSERT_TRUE(send(a, generate("r1")));
  backend_->stream(0).close();
  ASSERT_TRUE(next(a));

  auto b = session(std::string("phone-b"));
  ASSERT_TRUE(send(b, json{{"type", "resume_generate"}, {"request_id", "r1"}}));
  // The id exists but under phone-a, which gives a different code from an id that no device has,
  // as the "nothing" request shows further down.
  EXPECT_EQ(next(b), (json{{"type", "error"}, {"request_id", "r1"}, {"message", "not_your_request"}}));
  EXPECT_EQ(logs.field_of("resume_generate refused: not_your_request", "rid"), "r1");
  auto anonymous = session(std::nullopt);
  ASSERT_TRUE(send(anonymous, json{{"type", "resume_generate"}, {"request_id", "r1"}}));
  EXPECT_EQ((*next(anonymous))["message"], "not_your_request");
  ASSERT_TRUE(send(b, json{{"type", "resume_generate"}, {"request_id", "nothing"}}));
  EXPECT_EQ(next(b), (json{{"type", "error"}, {"request_id", "nothing"}, {"message", "replay_not_available"}}));

  // A missing id and an empty one are treated alike: the handler returns an error and queues no
  // frame, which the final quiet check covers for both.
  for (const json& bad : {json{{"type", "resume_generate"}}, json{{"type", "resume_generate"}, {"request_id", ""}}}) {
    auto result = send(b, bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, framing::BridgeServerError::Kind::malformed_json);
  }
  EXPECT_TRUE(quiet(b));
}

TEST_F(ChatHandlers, TwoPhonesUsingOneRequestId) {
  auto a = session();
  auto b = session(std::string("phone-b"));
  ASSERT_TRUE(send(a, generate("same")));
  auto ta = backend_->stream(0);
  ASSERT_TRUE(send(b, generate("same")));
  auto tb = backend_->stream(1);
  // The tokens are fed alternately while both streams run, so entries kept by request id alone
  // would mix A1, B1 and A2.
  feed(ta, {"A1"});
  feed(tb, {"B1"});
  feed(ta, {"A2"});
  ta.close();
  tb.close();
  // Three frames for phone A are A1, A2 and done; two for phone B are B1 and done. Reading them
  // all makes sure both entries are complete before they are compared.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(a));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(next(b));
  EXPECT_EQ(replay(std::string("phone-a"), "same")->tokens, (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(replay(std::string("phone-b"), "same")->tokens, (std::vector<std::string>{"B1"}));

  ASSERT_TRUE(send(b, json{{"type", "resume_generate"}, {"request_id", "same"}}));
  EXPECT_EQ(next(b), (json{{"type", "token"}, {"request_id", "same"}, {"delta", "B1"}}));
  EXPECT_EQ((*next(b))["type"], "done");
  EXPECT_TRUE(quiet(b)) << "phone B never receives phone A's tokens";
}

TEST_F(ChatHandlers, AReplacedEntryIsLeftToItsNewStream) {
  auto s = session();
  ASSERT_TRUE(send(s, generate("dup")));
  auto first = backend_->stream(0);
  ASSERT_TRUE(send(s, generate("dup")));
  // The second stream is fetched before anything is fed, so "old" arrives when the newer
  // generation has already taken over the entry.
  auto second = backend_->stream(1);
  feed(first, {"old"});
  feed(second, {"new"});
  // The phone still receives the tokens of both streams, in whichever order they come, so the two
  // frames are read without looking at their contents. Only the replay entry belongs to the newer
  // one.
  ASSERT_TRUE(next(s));
  ASSERT_TRUE(next(s));
  first.close();
  ASSERT_TRUE(next(s));
  const auto entry = replay(std::string("phone-a"), "dup");
  EXPECT_EQ(entry->tokens, (std::vector<std::string>{"new"}));
  EXPECT_FALSE(entry->done) << "the older stream's end does not finish the newer entry";
  second.close();
  ASSERT_TRUE(next(s));
}

TEST_F(ChatHandlers, AThirtyThirdGenerationEvictsTheOldestFinished) {
  auto s = session();
  // These are r0 to r32, one more than the 32 entries that are kept, and none of them has
  // finished.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(send(s, generate(fmt::format("r{}", i))));
  backend_->stream(32);
  EXPECT_EQ(replay_count(), 32u);
  EXPECT_FALSE(replay(std::string("phone-a"), "r0")) << "no finished entry: the oldest running one goes";
  // r5 is made the only finished entry although r1 to r4 are older. When r33 arrives r5 must go
  // and r1 must stay: a finished entry is given up before a running one, whatever its age.
  backend_->stream(5).close();
  ASSERT_TRUE(soon([&] { return replay(std::string("phone-a"), "r5")->done; }));
  ASSERT_TRUE(send(s, generate("r33")));
  backend_->stream(33);
  EXPECT_FALSE(replay(std::string("phone-a"), "r5"));
  EXPECT_TRUE(replay(std::string("phone-a"), "r1"));
  // Ends every stream, r0 to r33, so that no generation is still waiting for tokens when the
  // fixture is taken down.
  for (std::size_t i = 0; i < 34; ++i) backend_->stream(i).close();
}

TEST_F(ChatHandlers, TheWindowFollowsAPhoneChat) {
  state_->runtime_pulse->status_visible->store(true);
  auto s = session();
  ASSERT_TRUE(send(s, generate("r1")));
  auto tx = backend_->stream(0);
  feed(tx, {"a", "b"});
  tx.close();
  // The three frames are the two tokens and done. The counters event may come after them, so it is
  // polled for next.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(s));
  ASSERT_TRUE(soon([&] {
    for (const auto& e : window_->events())
      if (e.name == "runtime_counters:changed") return true;
    return false;
  }));
  std::vector<json> metrics;
  for (const auto& e : window_->events())
    if (e.name == "runtime_metrics:changed") metrics.push_back(json::parse(e.payload));
  // Only a minimum is required, since the number of updates may vary. The first must show
  // streaming and the last must show it ended, with the two tokens counted.
  ASSERT_GE(metrics.size(), 3u);
  EXPECT_EQ(metrics.front()["streaming"], true);
  EXPECT_EQ(metrics.back()["streaming"], false);
  EXPECT_EQ(metrics.back()["ctx_used"], 2);

  // Home's Today card counts the chats phones ran: each stream that served a token is one, with its tokens;
  // one that served none is none.
  // (One after the other: streams at once share the live figures.)
  auto ended = [&](const char* id) {
    // Looks the entry up anew on each try and allows for it not being there yet, because the
    // generation may not have opened by the first try.
    return soon([&] {
      const auto entry = replay(std::string("phone-a"), id);
      return entry && entry->done;
    });
  };
  ASSERT_TRUE(send(s, generate("r2")));
  auto second = backend_->stream(1);
  feed(second, {"c"});
  second.close();
  ASSERT_TRUE(ended("r2"));
  ASSERT_TRUE(send(s, generate("r3")));
  backend_->stream(2).close();
  ASSERT_TRUE(ended("r3"));
  // The pair holds chats first and tokens second. r1 served two tokens, r2 one and r3 none, so
  // there are 3 tokens in 2 chats.
  EXPECT_EQ(state_->runtime_pulse->counters->today().second, 3u);
  EXPECT_EQ(state_->runtime_pulse->counters->today().first, 2u);
  // Each match overwrites the one before, so what remains is the latest counters event. It has to
  // agree with the totals read directly from the state.
  json last_counters;
  for (const auto& e : window_->events())
    if (e.name == "runtime_counters:changed") last_counters = json::parse(e.payload);
  EXPECT_EQ(last_counters["chats_today"], 2);
  EXPECT_EQ(last_counters["tokens_today"], 3);
}

}  // namespace
}  // namespace quorva::testing

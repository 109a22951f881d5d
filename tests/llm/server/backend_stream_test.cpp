/*
 * Drives the llama-server backend against a scripted local HTTP server and checks what each side
 * sees. A test scripts an answer for a path, opens a stream through the fixture's runtime and
 * drains the receiver, then compares the items and, in some tests, the request the server
 * recorded. Failures before the stream opens come back as the call's error, while later ones
 * arrive as a last item in the channel. The rest covers time-outs, back-pressure, cancelling,
 * parallel streams and the answers that need no server. A script has to be set before the call
 * that should meet it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "config/settings.hpp"
#include "llm/server/supervisor.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_sse_server.hpp"
#include "support/gguf_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using supervisor::LlamaServerBackend;
using supervisor::LlamaServerEndpoint;
using testing::FakeSseServer;
using testing::SseScript;

constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kCompletion = "/completion";

// The tests look for max_tokens again in the request bodies: 128 goes out as max_tokens on the
// chat path and as n_predict on the completion path.
SamplingConfig sampling() {
  SamplingConfig s;
  s.temperature = 0.7f;
  s.top_p = 0.9f;
  s.top_k = 40;
  s.max_tokens = 128;
  return s;
}

// Empty content leaves the delta an empty object instead of adding an empty string, and a missing
// finish reason becomes JSON null. So chat_chunk("", "stop") is a pure end marker that carries no
// text.
std::string chat_chunk(const std::string& content, const char* finish = nullptr) {
  json delta = json::object();
  if (!content.empty()) delta["content"] = content;
  json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish ? json(finish) : json(nullptr)}};
  return "data: " + json{{"choices", json::array({choice})}, {"object", "chat.completion.chunk"}}.dump() + "\n\n";
}

std::string prompt_chunk(const std::string& content, bool stop) {
  return "data: " + json{{"content", content}, {"stop", stop}, {"index", 0}}.dump() + "\n\n";
}

class BackendStream : public ::testing::Test {
 protected:
  // The total time-out covers the whole exchange, head and body. The 20 s default stays out of the
  // way of tests that do not aim at it.
  LlamaServerEndpoint endpoint(std::uint16_t port, std::chrono::milliseconds total = 20s) const {
    LlamaServerEndpoint e;
    e.port = port;
    e.total_timeout = total;
    return e;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling test thread until the coroutine finishes on the runtime, and rethrows
    // whatever it threw. Called from the runtime's own threads it could wait for itself.
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  BackendResult<TokenReceiver> chat(LlamaServerBackend& b, std::vector<ChatMessage> msgs = {{"user", "hi"}}) {
    return run(b.generate_chat_stream("qwen2.5-7b", std::move(msgs), sampling(), {}));
  }

  // Everything the receiver yields until the channel closes.
  static std::vector<TokenItem> drain(const TokenReceiver& rx) {
    // Failures are items like any other here, so a comparison with the result covers both the
    // texts and the error that ended the stream. The call returns only once the channel is closed
    // and empty.
    std::vector<TokenItem> out;
    while (auto item = rx.receive_blocking()) out.push_back(std::move(*item));
    return out;
  }

  static std::vector<TokenItem> texts(std::initializer_list<const char*> list) {
    std::vector<TokenItem> out;
    for (auto t : list) out.emplace_back(t);
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the runtime. A backend is
  // local to its test body and is therefore gone before both.
  runtime::IoRuntime rt_{2};
  FakeSseServer server_;
};

TEST_F(BackendStream, ChatTokensArriveInOrderAndTheRequestIsWhatTheServerReads) {
  SseScript s;
  // The opening chunk carries a role and a null content. It must yield no item, since the expected
  // list starts with the first numbered token.
  s.chunks.push_back("data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\":\"assistant\","
                     "\"content\":null}}]}\n\n");
  std::vector<TokenItem> expect;
  for (int i = 0; i < 200; ++i) {
    s.chunks.push_back(chat_chunk(fmt::format("t{} ", i)));
    expect.emplace_back(fmt::format("t{} ", i));
  }
  s.chunks.push_back(chat_chunk("", "stop"));
  s.chunks.push_back("data: [DONE]\n\n");
  server_.script(kChat, s);

  LlamaServerBackend backend(endpoint(server_.port()));
  // The second message has a list of parts as its content instead of a string; the body check
  // below finds the same structure in the request.
  auto rx = chat(backend, {{"system", "be brief"}, {"user", json::array({json{{"type", "text"}, {"text", "hi"}}})}});
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  EXPECT_EQ(drain(*rx), expect);

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, kChat);
  EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(reqs[0].headers.count("User-Agent"), 0u);
  const json body = json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "qwen2.5-7b");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 128);
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "hi");
  // The stream count may drop a little after the channel closes, so it is polled rather than read
  // once.
  EXPECT_TRUE(testing::eventually([&] { return backend.active_streams() == 0; }, 2s));
}

TEST_F(BackendStream, PromptStreamEndsOnTheStopObjectWithoutDone) {
  SseScript s;
  // On the completion path the [DONE] line, the comment line and the line that is not JSON are
  // skipped. Two frames in one chunk give two items. The object with stop set still delivers its
  // own text, " time", and ends the stream, so "after stop" does not come through.
  s.chunks = {prompt_chunk("Once", false), "data:[DONE]\n", ": ping\n", "data: garbage\n",
              prompt_chunk(" upon", false) + prompt_chunk(" a", false),
              "data: {\"content\":\" time\",\"stop\":true,\"stop_type\":\"eos\",\"timings\":{}}\n\n",
              prompt_chunk("after stop", false)};
  server_.script(kCompletion, s);

  LlamaServerBackend backend(endpoint(server_.port()));
  auto rx = run(backend.generate_stream("llama-3", "Once upon", sampling()));
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  EXPECT_EQ(drain(*rx), texts({"Once", " upon", " a", " time"}));
  const json body = json::parse(server_.requests().at(0).body);
  EXPECT_EQ(body["prompt"], "Once upon");
  EXPECT_EQ(body["n_predict"], 128);
}

TEST_F(BackendStream, StreamEndings) {
  // One row per way a stream can end: the frames to send on a path and the exact items the reader
  // should get.
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::string> chunks;
    bool cut = false;
    std::vector<TokenItem> expect;
  };
  const auto internal = [](const char* t) { return TokenItem(std::unexpected(BackendError::internal(t))); };
  // On the chat path a finish reason closes the stream, so "late" is dropped. A malformed frame
  // gives the tokens before it and one error, and "b" after it is lost. An error frame that speaks
  // of memory maps to too_large, any other text to a generic internal error. A last line without
  // its line feed is discarded without an error. The completion path differs in one point:
  // malformed lines there are skipped instead of ending the stream.
  const Case cases[] = {
      {"empty 2xx body", kChat, {}, false, {}},
      {"finish reason ends before done", kChat,
       {chat_chunk("a"), chat_chunk("", "length"), chat_chunk("late")}, false, texts({"a"})},
      {"malformed frame", kChat, {chat_chunk("a"), "data: {not json}\n\n", chat_chunk("b")}, false,
       {TokenItem("a"), internal("engine emitted malformed sse frame")}},
      {"error frame mid-stream", kChat,
       {chat_chunk("a"), "data: {\"error\":{\"code\":500,\"message\":\"CUDA error: out of memory\"}}\n\n",
        "data: [DONE]\n\n"},
       false, {TokenItem("a"), TokenItem(std::unexpected(BackendError::too_large()))}},
      {"last line without line feed", kChat, {chat_chunk("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
       false, texts({"a"})},
      {"prompt error frame", kCompletion,
       {prompt_chunk("x", false), "data: {\"error\":{\"message\":\"boom\"}}\n\n", prompt_chunk("y", false)}, false,
       {TokenItem("x"), internal("engine returned an error")}},
      {"prompt malformed lines skipped", kCompletion, {"data: {oops\n", prompt_chunk("x", true)}, false, texts({"x"})},
  };
  LlamaServerBackend backend(endpoint(server_.port()));
  for (const auto& c : cases) {
    SseScript s;
    s.chunks = c.chunks;
    s.cut_after = c.cut;
    server_.script(c.path, s);
    // The path is wrapped in a string_view so that the characters are compared and not the two
    // pointers.
    auto rx = std::string_view(c.path) == kChat ? chat(backend)
                                                : run(backend.generate_stream("m", "p", sampling()));
    // Even the rows that end in an error open successfully, because the head has been answered by
    // then; the error shows up only as an item.
    ASSERT_TRUE(rx.has_value()) << c.name << ": " << rx.error().text();
    EXPECT_EQ(drain(*rx), c.expect) << c.name;
  }
}

TEST_F(BackendStream, BodyCutAfterTheHeadGivesOneInternalItem) {
  SseScript s;
  s.chunks = {chat_chunk("a"), chat_chunk("b")};
  // Both tokens sent before the cut must survive, followed by exactly one error. A body that
  // breaks off is thus told apart from one that ends, which closes the channel with no error.
  s.cut_after = true;
  server_.script(kChat, s);
  LlamaServerBackend backend(endpoint(server_.port()));
  auto rx = chat(backend);
  ASSERT_TRUE(rx.has_value());
  auto items = drain(*rx);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], TokenItem("a"));
  EXPECT_EQ(items[1], TokenItem("b"));
  ASSERT_FALSE(items[2].has_value());
  EXPECT_EQ(items[2].error().kind, BackendError::Kind::internal);
  // The wording comes from the transport, so only its presence is checked.
  EXPECT_FALSE(items[2].error().detail.empty());
}

TEST_F(BackendStream, ErrorAnswersBecomeBackendErrors) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    BackendError expect;
  };
  // The message text decides before the status does: the same 500 becomes too_large or
  // model_load_failed depending on its words. The error may be an object or a bare string, and the
  // content type may carry a charset. A plain-text body is searched too, in any letter case. An
  // error object without a message gives the generic text, and a 502 with no body falls back to
  // the path and the status line.
  const Case cases[] = {
      {500, R"({"error":{"code":500,"message":"failed to load model: out of memory","type":"server_error"}})",
       "application/json", BackendError::too_large()},
      {500, R"({"error":{"message":"unable to load model"}})", "application/json",
       BackendError::model_load_failed("unable to load model")},
      {503, R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})",
       "application/json; charset=utf-8", BackendError::unsupported()},
      {400, R"({"error":"unknown model architecture: 'foo'"})", "application/json", BackendError::unsupported()},
      {400, R"({"error":{"code":400}})", "application/json", BackendError::internal("engine returned an error")},
      {400, "Out Of Memory", "text/plain", BackendError::too_large()},
      {502, "", "text/plain", BackendError::internal("engine /v1/chat/completions returned 502 Bad Gateway")},
  };
  LlamaServerBackend backend(endpoint(server_.port()));
  for (const auto& c : cases) {
    SseScript s;
    s.status = c.status;
    s.body = c.body;
    s.content_type = c.content_type;
    server_.script(kChat, s);
    auto rx = chat(backend);
    ASSERT_FALSE(rx.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(rx.error(), c.expect) << c.status << " " << c.body;
  }
  // The completion endpoint names itself.
  SseScript s;
  s.status = 500;
  server_.script(kCompletion, s);
  auto rx = run(backend.generate_stream("m", "p", sampling()));
  ASSERT_FALSE(rx.has_value());
  EXPECT_EQ(rx.error(), BackendError::internal("engine /completion returned 500 Internal Server Error"));
  // Calls that failed before giving out a receiver must release their stream as well.
  EXPECT_TRUE(testing::eventually([&] { return backend.active_streams() == 0; }, 2s));
}

TEST_F(BackendStream, TransportFailures) {
  {
    // Nothing listens on this port, so both kinds of call must report unreachable from the call
    // itself, with no receiver to read.
    LlamaServerBackend backend(endpoint(testing::unused_loopback_port()));
    auto rx = chat(backend);
    ASSERT_FALSE(rx.has_value());
    EXPECT_EQ(rx.error().kind, BackendError::Kind::unreachable);
    EXPECT_FALSE(rx.error().detail.empty());
    auto prx = run(backend.generate_stream("m", "p", sampling()));
    ASSERT_FALSE(prx.has_value());
    EXPECT_EQ(prx.error().kind, BackendError::Kind::unreachable);
  }
  {
    // No head within the total time-out.
    SseScript s;
    // The head would come after 3 s and the time-out is 300 ms. The 2 s limit below lies between
    // the two, so passing it shows that the time-out ended the wait and not the late head.
    s.head_delay = 3s;
    server_.script(kChat, s);
    LlamaServerBackend backend(endpoint(server_.port(), 300ms));
    const auto t0 = std::chrono::steady_clock::now();
    auto rx = chat(backend);
    ASSERT_FALSE(rx.has_value());
    EXPECT_EQ(rx.error().kind, BackendError::Kind::internal);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    // The total time-out also bounds a streamed body.
    SseScript s;
    s.chunks = {chat_chunk("a")};
    // The head and one token arrive at once, then the server goes quiet for 3 s. The call has
    // succeeded by then, so the 500 ms time-out surfaces as the item after "a".
    s.stall_after = 3s;
    server_.script(kChat, s);
    LlamaServerBackend backend(endpoint(server_.port(), 500ms));
    auto rx = chat(backend);
    ASSERT_TRUE(rx.has_value());
    auto items = drain(*rx);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], TokenItem("a"));
    ASSERT_FALSE(items[1].has_value());
    EXPECT_EQ(items[1].error().kind, BackendError::Kind::internal);
  }
}

TEST_F(BackendStream, SlowReaderHoldsTheServerBack) {
  // Far more than the channel and the socket buffers together can hold.
  constexpr std::size_t kTokens = 400'000;
  // The text alone is 150 bytes, so 400,000 pieces come to at least 60 MB.
  const std::string piece = chat_chunk(std::string(150, 'x'));
  SseScript s;
  s.generator = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= kTokens) return std::nullopt;
    return piece;
  };
  server_.script(kChat, s);
  LlamaServerBackend backend(endpoint(server_.port()));
  auto rx = chat(backend);
  ASSERT_TRUE(rx.has_value());
  ASSERT_TRUE(rx->receive_blocking().has_value());

  // The reader stops; the server must come to a halt well short of the end.
  std::size_t before = 0;
  // Unequal start values make the loop run at least once. It ends when two counts taken 200 ms
  // apart agree, or gives up after 50 rounds, about 10 s.
  std::size_t after = 1;
  for (int i = 0; i < 50 && before != after; ++i) {
    before = server_.pieces_sent();
    std::this_thread::sleep_for(200ms);
    after = server_.pieces_sent();
  }
  EXPECT_EQ(before, after) << "the server never stopped writing";
  // A quarter is 100,000 pieces. Stopping below that means the reader's pause travelled back
  // through the channel and the socket to the server, instead of the backend piling tokens up in
  // memory.
  EXPECT_LT(after, kTokens / 4);
  EXPECT_LE(rx->size(), kTokenChannelCapacity);

  // Reading on lets it go on.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rx->receive_blocking().has_value());
  // The server writes again only when the space freed by these 1000 reads has worked its way back
  // through the buffers, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return server_.pieces_sent() > after; }, 5s));

  // Dropping the receiver ends the transfer and the server sees the connection go.
  *rx = TokenReceiver();
  EXPECT_TRUE(testing::eventually([&] { return backend.active_streams() == 0; }, 3s));
  EXPECT_TRUE(testing::eventually([&] { return server_.streams_abandoned() == 1; }, 5s));
  EXPECT_LT(server_.pieces_sent(), kTokens);
}

TEST_F(BackendStream, DroppingTheReceiverWhileTheServerIsSilentStopsPromptly) {
  SseScript s;
  s.chunks = {chat_chunk("first"), chat_chunk("second")};
  s.chunk_delay = 0ms;
  // After two chunks the server is silent for 20 s, as long as the default total time-out. Neither
  // more data nor that time-out can explain a stop within one second; only the dropped receiver
  // can.
  s.stall_after = 20s;
  server_.script(kChat, s);
  LlamaServerBackend backend(endpoint(server_.port()));
  {
    auto rx = chat(backend);
    ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(rx->receive_blocking(), std::optional<TokenItem>("first"));
    // The stream must still be running here, or the drop to zero below would prove nothing.
    ASSERT_EQ(backend.active_streams(), 1u);
  }
  // The clock starts right after the block has destroyed the receiver, with "second" still unread.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::eventually([&] { return backend.active_streams() == 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(BackendStream, CancellingTheCallBeforeTheHeadStopsTheTransfer) {
  SseScript s;
  s.head_delay = 20s;
  server_.script(kChat, s);
  LlamaServerBackend backend(endpoint(server_.port()));
  using namespace asio::experimental::awaitable_operators;
  // The backend is a parameter and not a capture, because captures live in the closure object and
  // not in the coroutine's frame.
  auto race = [](LlamaServerBackend& b) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    std::vector<ChatMessage> msgs{ChatMessage{"user", json("hi")}};
    // The operator cancels the side that loses and waits for it to finish. A call that ignored
    // cancelling would hold run() up until the head came at 20 s. Index 1 means the timer finished
    // first.
    auto r = co_await (b.generate_chat_stream("m", std::move(msgs), sampling(), ChatGenerateOptions{}) ||
                       timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  const bool outcome = run(race(backend));
  EXPECT_TRUE(outcome) << "the timer should have won";
  EXPECT_TRUE(testing::eventually([&] { return backend.active_streams() == 0; }, 2s));
}

TEST_F(BackendStream, ConcurrentStreamsStayApart) {
  SseScript s;
  // Each request is expected to get its own count from 0 to 299. There is no finish reason and no
  // [DONE], so the end of the body alone closes the stream.
  s.generator = [](std::size_t i) -> std::optional<std::string> {
    if (i >= 300) return std::nullopt;
    return chat_chunk(std::to_string(i));
  };
  server_.script(kChat, s);
  LlamaServerBackend backend(endpoint(server_.port()));
  // All four streams are opened before any is read, so they overlap.
  std::vector<TokenReceiver> rxs;
  for (int i = 0; i < 4; ++i) {
    auto rx = chat(backend);
    ASSERT_TRUE(rx.has_value());
    rxs.push_back(std::move(*rx));
  }
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes to its own element and the vector does
  // not move under them. The index is captured by value because the loop changes it, and the
  // results are read only after the joins.
  std::vector<std::vector<TokenItem>> got(rxs.size());
  for (std::size_t i = 0; i < rxs.size(); ++i) readers.emplace_back([&, i] { got[i] = drain(rxs[i]); });
  for (auto& t : readers) t.join();
  std::vector<TokenItem> expect;
  for (int i = 0; i < 300; ++i) expect.emplace_back(std::to_string(i));
  for (const auto& g : got) EXPECT_EQ(g, expect);
}

TEST_F(BackendStream, GemmaRequestsCarryTheFamilyAdjustments) {
  SseScript s;
  // Only the requests matter here, so the answer ends at once and the receivers are dropped
  // unread.
  s.chunks = {"data: [DONE]\n\n"};
  server_.script(kChat, s);
  server_.script(kCompletion, s);
  LlamaServerBackend backend(endpoint(server_.port()));
  ASSERT_TRUE(run(backend.generate_chat_stream("gemma-4-E4B-it", {{"user", "hi"}}, sampling(), {})).has_value());
  ASSERT_TRUE(run(backend.generate_stream("gemma-4-E4B-it", "p", sampling())).has_value());
  for (const auto& req : server_.requests()) {
    // The penalty is the float 1.15 widened to double, which is why it prints as
    // 1.149999976158142. Matching the raw text pins those digits and the order of the stop
    // strings, on both paths.
    EXPECT_NE(req.body.find(R"("repeat_penalty":1.149999976158142)"), std::string::npos) << req.body;
    EXPECT_NE(req.body.find(R"("stop":["({prompt:","{prompt:<|\"|>","<|im_start|>"])"), std::string::npos)
        << req.body;
  }
}

TEST_F(BackendStream, LargeAndBrokenTextFromThePhoneStillGoesOut) {
  SseScript s;
  s.chunks = {chat_chunk("ok"), "data: [DONE]\n\n"};
  server_.script(kChat, s);
  s.chunks = {prompt_chunk("ok", true)};
  server_.script(kCompletion, s);
  LlamaServerBackend backend(endpoint(server_.port()));
  // An image part of a few MiB, and bytes that are not UTF-8.
  const std::string image = "data:image/png;base64," + std::string(3 << 20, 'A');
  // The image text is 3 << 20 = 3,145,728 characters plus its prefix. In the second message 0xC3
  // opens a two-byte UTF-8 sequence but a space follows, so that byte is invalid.
  std::vector<ChatMessage> msgs{
      {"user", json::array({json{{"type", "image_url"}, {"image_url", {{"url", image}}}}})},
      {"user", std::string("caf\xc3 au lait")}};
  auto rx = run(backend.generate_chat_stream("m", msgs, sampling(), {}));
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  EXPECT_EQ(drain(*rx), texts({"ok"}));
  auto prx = run(backend.generate_stream("m", std::string("bad \xff prompt"), sampling()));
  ASSERT_TRUE(prx.has_value()) << prx.error().text();
  EXPECT_EQ(drain(*prx), texts({"ok"}));

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // HTTP clients may add an Expect header to a large body and hold the body back until the server
  // agrees; this request must go out without it.
  EXPECT_EQ(reqs[0].headers.count("Expect"), 0u);
  const json chat_body = json::parse(reqs[0].body);
  EXPECT_EQ(chat_body["messages"][0]["content"][0]["image_url"]["url"], image);
  // The bad byte alone becomes U+FFFD, the bytes EF BF BD, and the text around it is kept. The
  // prompt's 0xFF is treated the same way.
  EXPECT_EQ(chat_body["messages"][1]["content"], "caf\xef\xbf\xbd au lait");
  EXPECT_EQ(json::parse(reqs[1].body)["prompt"], "bad \xef\xbf\xbd prompt");
}

TEST(Backend, FixedAnswersWithoutAServer) {
  // With nothing listening on the port, these answers can only come from the backend itself.
  LlamaServerBackend backend(LlamaServerEndpoint{.port = testing::unused_loopback_port()});
  EXPECT_EQ(backend.engine_kind(), "llama-server");
  EXPECT_EQ(storage::json::to_compact(backend.capabilities()),
            R"({"capabilities_schema_version":1,"supports_streaming":true,"supports_vision":false,)"
            R"("supports_audio":false,"supports_tool_calls":true,"supports_thinking":false,)"
            R"("max_context_tokens":8192,"model_family":"","model_quantization":"","chat_template_family":"",)"
            R"("supports_grammar":true})");
  // An unset context size is written as null instead of being left out.
  Capabilities none;
  EXPECT_NE(storage::json::to_compact(none).find(R"("max_context_tokens":null)"), std::string::npos);

  testing::TempHome home;
  const auto dir = home.home() / "models";
  std::filesystem::create_directories(dir);
  auto settings = config::load();
  // These settings are handed to the backend and not saved, so finding the model below shows that
  // the listing uses the shared settings object.
  settings.model_dirs = {dir};
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  testing::write_file(dir / "tiny-model.Q4_K_M.gguf", w.bytes());

  // The models of the live settings' directories.
  LlamaServerBackend listing(LlamaServerEndpoint{.port = testing::unused_loopback_port()},
                             std::make_shared<runtime::AsyncRwLock<config::DesktopSettings>>(settings));
  runtime::IoRuntime rt(1);
  auto models = asio::co_spawn(rt.executor(), listing.list_models(), asio::use_future).get();
  ASSERT_TRUE(models.has_value());
  ASSERT_EQ(models->size(), 1u);
  // The id is the file name without its last extension; the dot before the quantization stays.
  EXPECT_EQ(models->at(0).id, "tiny-model.Q4_K_M");
}

}  // namespace
}  // namespace quorva::llm::server

/*
 * Follows a streamed answer from raw chunks to the items a reader sees. LineFramer joins chunks
 * and hands out complete lines, parse_sse_line turns a chat line into an event or a failure, and
 * prompt_stream_step applies a separate, more forgiving rule to prompt streams. run_chat chains
 * framer and chat parser over a whole body and stops at the first event that ends the stream. The
 * framer carries unfinished text from one chunk to the next, so one framer must serve one stream
 * from start to end.
 */
#include <gtest/gtest.h>

#include "llm/server/protocol.hpp"

namespace quorva::llm::server {
namespace {

using protocol::PromptStreamStep;
using protocol::SseEvent;
using Kind = SseEvent::Kind;

SseEvent skip() { return {Kind::skip, {}}; }
SseEvent done() { return {Kind::done, {}}; }
SseEvent text(std::string t) { return {Kind::text, std::move(t)}; }
SseEvent error(std::string t) { return {Kind::error, std::move(t)}; }

// White space around the line and after "data:" is ignored, but the field name is case-sensitive.
// Lines of other fields, comments and JSON without usable text are skipped, not treated as
// failures.
TEST(SseLine, ChatRule) {
  // Text outranks the end mark: "Hi" with finish_reason "stop" gives text, and only a frame
  // without text gives done. Any string ends the stream, even an empty one, while null or a number
  // does not. Reasoning followed by content in one frame is joined with "</think>"; reasoning
  // alone gets no tag. Only the first choice is read, and an error object without a message yields
  // the whole payload.
  const std::pair<const char*, SseEvent> cases[] = {
      {"data: [DONE]", done()},
      {"data:[DONE]", done()},
      {"  data:   [DONE]  \r", done()},
      {"\tdata: [DONE]\r", done()},
      {": keep-alive", skip()},
      {":", skip()},
      {"event: message", skip()},
      {"id: 7", skip()},
      {"   ", skip()},
      {"DATA: {}", skip()},
      {"data: {}", skip()},
      {"data: 42", skip()},
      {"data: null", skip()},
      {"data: []", skip()},
      {R"(data: {"choices":[]})", skip()},
      {R"(data: {"choices":{}})", skip()},
      {R"(data: {"choices":[1]})", skip()},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", skip()},
      {R"(data: {"choices":[{"delta":{"role":"assistant","content":null}}]})", skip()},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", done()},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})", done()},
      {R"(data: {"choices":[{"delta":{},"finish_reason":""}]})", done()},
      {R"(data: {"choices":[{"delta":{},"finish_reason":null}]})", skip()},
      {R"(data: {"choices":[{"delta":{},"finish_reason":3}]})", skip()},
      {R"(data: {"choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}]})", text("Hi")},
      {R"(data: {"choices":[{"delta":{"content":"Hi"},"finish_reason":null}]})", text("Hi")},
      {R"(data:{"choices":[{"delta":{"content":" x "}}]}   )", text(" x ")},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"a","content":"b"}}]})", text("a</think>b")},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"a"}}]})", text("a")},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"","content":"b"}}]})", text("b")},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"a","content":""}}]})", text("a")},
      {R"(data: {"choices":[{"delta":{"content":5}}]})", skip()},
      {R"(data: {"choices":[{"delta":{"content":["x"]}}]})", skip()},
      {R"(data: {"choices":[{"delta":"content"}]})", skip()},
      {R"(data: {"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})", text("first")},
      {R"(data: {"choices":[{"delta":{"content":"\u00e9\ud83d\ude00\n"}}]})", text("\xc3\xa9\xf0\x9f\x98\x80\n")},
      {R"(data: {"error":{"code":500,"message":"out of memory","type":"server_error"}})", error("out of memory")},
      {R"(data: {"error":"slot unavailable"})", error("slot unavailable")},
      {R"(data: {"error":{"code":400}})", error(R"({"error":{"code":400}})")},
      {R"(data: {"error":null,"choices":[{"delta":{"content":"ok"}}]})", text("ok")},
  };
  for (const auto& [line, expect] : cases) {
    auto got = protocol::parse_sse_line(line);
    // Must stop the test on failure, because the next line reads the value. The error text is
    // built only when the check fails.
    ASSERT_TRUE(got.has_value()) << line << ": " << got.error().text();
    EXPECT_EQ(*got, expect) << line;
  }
}

// Once a line is a data line, its payload has to be "[DONE]" or exactly one JSON value. That sets
// these apart from "data: 42", which is valid JSON and merely skipped. An empty payload and two
// values in a row both fail.
TEST(SseLine, ChatRuleMalformedPayloadFails) {
  for (const char* line : {"data: not json", "data: [DONE] x", "data: {\"choices\":", "data:", "data: {} {}"}) {
    auto got = protocol::parse_sse_line(line);
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_EQ(got.error().kind, BackendError::Kind::internal) << line;
    EXPECT_FALSE(got.error().detail.empty()) << line;
  }
}

TEST(SseLine, PromptRule) {
  // Builds the expected step from the text to append, whether the stream ends, and the error if
  // there is one.
  auto step = [](std::optional<std::string> t, bool finish, std::optional<std::string> err = std::nullopt) {
    return PromptStreamStep{std::move(t), finish, std::move(err)};
  };
  // The end marker must match exactly, so one extra or missing space makes the line count for
  // nothing. The prefix is "data: " with one space, or absent altogether. Only a boolean true in
  // "stop" ends the stream, and it may arrive together with a last piece of text. Malformed JSON
  // gives an empty step where the chat rule reports a failure, and an error ends the stream and
  // suppresses any content beside it.
  const std::pair<const char*, PromptStreamStep> cases[] = {
      {"data: [DONE]", step(std::nullopt, true)},
      {"[DONE]", step(std::nullopt, true)},
      {"data:[DONE]", step(std::nullopt, false)},
      {" data: [DONE]", step(std::nullopt, false)},
      {"data: [DONE] ", step(std::nullopt, false)},
      {"data:  [DONE]", step(std::nullopt, false)},
      {R"(data: {"content":"x","stop":false})", step("x", false)},
      {R"(data: {"content":"x","stop":true})", step("x", true)},
      {R"(data: {"content":"","stop":true})", step(std::nullopt, true)},
      {R"(data: {"stop":true})", step(std::nullopt, true)},
      {R"(data: {"content":"x","stop":"true"})", step("x", false)},
      {R"(data: {"content":"x","stop":1})", step("x", false)},
      {R"({"content":"bare"})", step("bare", false)},
      // A carriage return left by the line cut is white space to the JSON reader.
      {"data: {\"content\":\"cr\"}\r", step("cr", false)},
      {R"(data:{"content":"no space"})", step(std::nullopt, false)},
      {"data: not json", step(std::nullopt, false)},
      {": ping", step(std::nullopt, false)},
      {R"(data: {"content":7})", step(std::nullopt, false)},
      {R"(data: [1,2])", step(std::nullopt, false)},
      {R"(data: {"error":{"code":500,"message":"failed to load model"}})",
       step(std::nullopt, true, "failed to load model")},
      {R"(data: {"error":"boom","content":"x"})", step(std::nullopt, true, "boom")},
  };
  for (const auto& [line, expect] : cases) EXPECT_EQ(protocol::prompt_stream_step(line), expect) << line;
}

// Lines handed out by the framer for `chunks`.
std::vector<std::string> frame(const std::vector<std::string>& chunks) {
  // One framer serves all chunks, so a line begun in one can be finished by the next.
  protocol::LineFramer f;
  std::vector<std::string> out;
  for (const auto& c : chunks) f.feed(c, [&](std::string_view l) {
      // Copies the line, since a string_view does not own the characters it shows.
      out.emplace_back(l);
      return true;
    });
  return out;
}

TEST(SseFraming, LinesAcrossChunks) {
  EXPECT_EQ(frame({"a\nb\n", "c\n"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(frame({"ab", "c\nd", "e\n"}), (std::vector<std::string>{"abc", "de"}));
  // The carriage return stays on the line, so a blank CR LF line arrives as "\r". Only lines with
  // nothing at all in them are dropped, as the next case shows.
  EXPECT_EQ(frame({"a\r\n\r\nb\r", "\n"}), (std::vector<std::string>{"a\r", "\r", "b\r"}));
  EXPECT_EQ(frame({"\n\n\nx\n\n"}), (std::vector<std::string>{"x"}));
  // Text after the last line feed is never handed out, as nothing shows that the line is complete.
  EXPECT_EQ(frame({"done\nno line feed"}), (std::vector<std::string>{"done"}));
  EXPECT_EQ(frame({""}), (std::vector<std::string>{}));
  // Invalid UTF-8 is skipped whole; a character split between chunks is not invalid.
  EXPECT_EQ(frame({"bad \xff\xfe\n", "ok\n"}), (std::vector<std::string>{"ok"}));
  // 0xC3 alone is only the first half of a character. Validity can therefore be judged only once
  // the line is complete, not per chunk.
  EXPECT_EQ(frame({"caf\xc3", "\xa9\n"}), (std::vector<std::string>{"caf\xc3\xa9"}));
}

TEST(SseFraming, StopsWhenTheHandlerSaysSo) {
  protocol::LineFramer f;
  std::vector<std::string> seen;
  // Returning false stops the framer after the line that caused it: "two" is still seen, "three"
  // is not, and feed passes the false on to its caller.
  const bool go = f.feed("one\ntwo\nthree\n", [&](std::string_view l) {
    seen.emplace_back(l);
    return l != "two";
  });
  EXPECT_FALSE(go);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(SseFraming, LongStreamKeepsOnlyTheUnfinishedLine) {
  protocol::LineFramer f;
  std::size_t lines = 0;
  // Each chunk ends one line and leaves 37 bytes of the next, so from the second chunk on every
  // line is made of two pieces.
  const std::string chunk = std::string(100, 'x') + "\n" + std::string(37, 'y');
  for (int i = 0; i < 20000; ++i) {
    f.feed(chunk, [&](std::string_view) {
      ++lines;
      return true;
    });
    // The bound is 237 bytes. A framer that kept finished lines would pass it on the second chunk
    // and hold about 2.7 MB at the end.
    ASSERT_LE(f.pending(), 137u + 100u);
  }
  EXPECT_EQ(lines, 20000u);
  EXPECT_EQ(f.pending(), 37u);
}

// What a chat stream task makes of a whole body: the items it sends, and how it ends.
struct Outcome {
  std::vector<std::string> texts;
  std::string end;  // "done", "malformed", "error:<message>", "eof"
  bool operator==(const Outcome&) const = default;
};

// Feeds the chunks in order until an event ends the stream. The handler records the ending before
// it returns false, so the result is complete by the time feed returns.
Outcome run_chat(const std::vector<std::string>& chunks) {
  protocol::LineFramer f;
  Outcome o;
  for (const auto& c : chunks) {
    const bool go = f.feed(c, [&](std::string_view line) {
      auto ev = protocol::parse_sse_line(line);
      // A malformed line ends the stream but keeps the texts collected so far.
      if (!ev) {
        o.end = "malformed";
        return false;
      }
      switch (ev->kind) {
        case Kind::skip: return true;
        case Kind::done: o.end = "done"; return false;
        case Kind::text: o.texts.push_back(ev->text); return true;
        case Kind::error: o.end = "error:" + ev->text; return false;
      }
      // Reached only if kind holds none of the four values above; the lambda must still return
      // something.
      return false;
    });
    if (!go) return o;
  }
  // Reached only when no line ended the stream. An unfinished last line in the framer is dropped
  // without notice.
  o.end = "eof";
  return o;
}

// Mixes LF and CR LF endings, raw UTF-8 and an escaped surrogate pair, so cuts can fall inside
// each of them. The "never" frame follows the finish reason and must not show up in the result.
const std::string kChatBody =
    ": ping\r\n\r\n"
    "data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null}}],"
    "\"object\":\"chat.completion.chunk\"}\n\n"
    "data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"reasoning_content\":\"Let me think\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"content\":\"Bonjour \xc3\xa0 toi\"}}]}\n\n"
    "data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"content\":\" \\ud83d\\ude00\"}}]}\n\n"
    "data: {\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"delta\":{}}],\"timings\":{\"predicted_n\":3}}\n\n"
    "data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"content\":\"never\"}}]}\n\n"
    "data: [DONE]\n\n";

TEST(SseStream, SameItemsWhereverTheBodyIsCut) {
  // The uncut body sets the reference, and it is checked first so that the comparisons below
  // cannot all agree on a wrong result.
  const Outcome whole = run_chat({kChatBody});
  ASSERT_EQ(whole, (Outcome{{"Let me think", "Bonjour \xc3\xa0 toi", " \xf0\x9f\x98\x80"}, "done"}));
  // Tries every two-part cut, including both ends, where one of the chunks is empty.
  for (std::size_t cut = 0; cut <= kChatBody.size(); ++cut) {
    EXPECT_EQ(run_chat({kChatBody.substr(0, cut), kChatBody.substr(cut)}), whole) << "cut at " << cut;
  }
  // Three-part cuts grow with the square of the length, so only a sample is taken. The second cut
  // starts at the first, which makes the middle chunk empty once per round.
  for (std::size_t a = 1; a < kChatBody.size(); a += 37) {
    for (std::size_t b = a; b < kChatBody.size(); b += 53) {
      EXPECT_EQ(run_chat({kChatBody.substr(0, a), kChatBody.substr(a, b - a), kChatBody.substr(b)}), whole);
    }
  }
  std::vector<std::string> bytes;
  // Single bytes are the extreme case: every CR LF and every multi-byte character is split.
  for (char c : kChatBody) bytes.emplace_back(1, c);
  EXPECT_EQ(run_chat(bytes), whole);
}

TEST(SseStream, Endings) {
  struct Case {
    const char* name;
    std::string body;
    Outcome expect;
  };
  // A frame with both text and a finish reason counts as text, so without a further line that body
  // ends in "eof", not "done". The "b" in the unterminated last line is lost. After a malformed or
  // error frame, the [DONE] that follows is not read.
  const Case cases[] = {
      {"empty body", "", {{}, "eof"}},
      {"done marker", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n", {{"a"}, "done"}},
      {"finish with text, then eof", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n",
       {{"a"}, "eof"}},
      {"last line without line feed",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
       {{"a"}, "eof"}},
      {"malformed frame", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {oops\ndata: [DONE]\n",
       {{"a"}, "malformed"}},
      {"error frame", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                      "data: {\"error\":{\"code\":500,\"message\":\"out of memory\"}}\ndata: [DONE]\n",
       {{"a"}, "error:out of memory"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_chat({c.body}), c.expect) << c.name;
}

TEST(ErrorMessage, EnvelopeForms) {
  using nlohmann::json;
  // The message is taken from error.message, or from error itself when that is a string. In other
  // shapes, including a body that is not an object, the second argument is returned unchanged.
  EXPECT_EQ(protocol::error_message_of(json::parse(R"({"error":{"message":"m"}})"), "whole"), "m");
  EXPECT_EQ(protocol::error_message_of(json::parse(R"({"error":"t"})"), "whole"), "t");
  EXPECT_EQ(protocol::error_message_of(json::parse(R"({"error":{"message":3}})"), "whole"), "whole");
  EXPECT_EQ(protocol::error_message_of(json::parse(R"({"other":1})"), "whole"), "whole");
  EXPECT_EQ(protocol::error_message_of(json::parse("[1]"), "whole"), "whole");
}

}  // namespace
}  // namespace quorva::llm::server

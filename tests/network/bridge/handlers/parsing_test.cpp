// The four chat parsers: defaults, kinds of number, both stop-list orders, the v1 prompt, v2 messages and
// their audio attachments.

#include "network/bridge/handlers/runtime_settings/parsing.hpp"

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "support/log_capture.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::parsing {
namespace {

using nlohmann::json;
using testing::LogCapture;

// Feeds JSON literals to the chat parsers and compares what comes out. The shared rule is
// leniency: a value of the wrong kind becomes absent, a default or an empty text, and an audio
// part that cannot be used is dropped while its message stays. Some drops are logged and others
// are silent, so the tests create a LogCapture before the call and count its records. This helper
// throws on malformed JSON, so a typing error in a literal fails its test instead of passing as
// empty input.
json parse(std::string_view text) { return json::parse(text); }

TEST(ParseSampling, AbsentOrNotAnObjectGivesTheDefaultsAndNothingElse) {
  const json not_object = json::array({1, 2});
  // The cast gives both list elements one type; with a bare nullptr the element type could not be
  // deduced.
  for (const json* arg : {static_cast<const json*>(nullptr), &not_object}) {
    const auto c = parse_sampling(arg);
    EXPECT_FLOAT_EQ(c.temperature, 0.7f);
    EXPECT_FLOAT_EQ(c.top_p, 0.95f);
    EXPECT_EQ(c.top_k, 40u);
    EXPECT_EQ(c.max_tokens, 512u);
    // Starts from a default SamplingConfig and sets just the four values, so the comparison also
    // proves that every other field was left untouched.
    llm::SamplingConfig expected;
    expected.temperature = 0.7f;
    expected.top_p = 0.95f;
    expected.top_k = 40;
    expected.max_tokens = 512;
    EXPECT_EQ(c, expected);
  }
}

TEST(ParseSampling, NumberKindsAndLowBits) {
  // 4294967337 = 2^32 + 41; 258 = 256 + 2; penalty_last_n of 2^32 - 1 keeps its low 32 bits: -1.
  const auto o = parse(R"({"max_tokens":512.0,"top_k":4294967337,"mirostat":258,"temperature":50,"top_p":-3,
      "seed":-7,"penalty_last_n":4294967295,"min_keep":-1,"dry_allowed_length":3,"min_p":"0.1",
      "repeat_penalty":1.1,"xtc_threshold":0.5,"dry_penalty_last_n":-2})");
  // Integers too wide for their field are cut to its low bits, while a wrong kind or a negative
  // number for an unsigned field is dropped. Hence top_k 4294967337 gives 41, but min_keep -1 is
  // absent and not a huge number.
  const auto c = parse_sampling(&o);
  EXPECT_EQ(c.max_tokens, 512u) << "512.0 is not an integer";
  EXPECT_EQ(c.top_k, 41u);
  EXPECT_EQ(c.mirostat, std::optional<std::uint8_t>(2));
  EXPECT_FLOAT_EQ(c.temperature, 50.0f) << "nothing is clamped";
  EXPECT_FLOAT_EQ(c.top_p, -3.0f);
  EXPECT_EQ(c.seed, std::optional<std::int64_t>(-7));
  EXPECT_EQ(c.penalty_last_n, std::optional<std::int32_t>(-1));
  EXPECT_FALSE(c.min_keep) << "a negative number is no unsigned integer";
  EXPECT_EQ(c.dry_allowed_length, std::optional<std::uint32_t>(3));
  EXPECT_FALSE(c.min_p) << "a text is no number";
  EXPECT_FLOAT_EQ(*c.repeat_penalty, 1.1f);
  EXPECT_FLOAT_EQ(*c.xtc_threshold, 0.5f);
  EXPECT_EQ(c.dry_penalty_last_n, std::optional<std::int32_t>(-2));
  EXPECT_FALSE(c.grammar);
}

// The value is 2^64 - 1, above the signed maximum of 2^63 - 1. Cutting it to its bits would give
// -1, as happens with penalty_last_n; a seed is left out instead.
TEST(ParseSampling, SeedOutsideTheSignedRangeIsAbsent) {
  const auto o = parse(R"({"seed":18446744073709551615})");
  EXPECT_FALSE(parse_sampling(&o).seed);
}

using StopList = std::optional<std::vector<std::string>>;

TEST(StopLists, FirstKeyWinsWhenPresentWhateverItHolds) {
  // Each object goes through both parsers, which read the same two keys in opposite order.
  struct Case {
    const char* object;
    StopList sampling;  // "stop" first
    StopList options;   // "stop_tokens" first
  };
  // The second key is read only if the first is missing. In the second row "stop" is an empty
  // list: parse_sampling stops there and finds nothing, while parse_chat_options starts with
  // "stop_tokens" and gets B. Empty texts and non-texts are filtered out, and a list with nothing
  // left counts as absent, not as an empty list.
  const Case cases[] = {
      {R"({"stop":["", "A", 3]})", StopList({"A"}), StopList({"A"})},
      {R"({"stop":[], "stop_tokens":["B"]})", std::nullopt, StopList({"B"})},
      {R"({"stop":"A", "stop_tokens":["B"]})", std::nullopt, StopList({"B"})},
      {R"({"stop":["A"], "stop_tokens":["B"]})", StopList({"A"}), StopList({"B"})},
      {R"({"stop_tokens":"B", "stop":["A"]})", StopList({"A"}), std::nullopt},
      {R"({"stop_tokens":[1, ""]})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.object);
    EXPECT_EQ(parse_sampling(&o).stop, c.sampling) << c.object;
    EXPECT_EQ(parse_chat_options(o).stop, c.options) << c.object;
  }
}

TEST(ParseChatOptions, EachKeyByItsRule) {
  // Tools are passed on unfiltered, even the number and the text, and an empty tool_choice stays
  // present. 4294967297 is 2^32 + 1, so its low 32 bits give 1.
  const auto o = parse(R"({"tools":[{"a":1}, 2, "x"], "tool_choice":"", "max_thinking_tokens":4294967297,
      "think_enabled":false, "context_window":8192})");
  const auto opt = parse_chat_options(o);
  ASSERT_EQ(opt.tools.size(), 3u);
  EXPECT_EQ(opt.tools[1], json(2));
  EXPECT_EQ(opt.tool_choice, std::optional<std::string>(""));
  EXPECT_EQ(opt.max_thinking_tokens, std::optional<std::uint32_t>(1));
  EXPECT_EQ(opt.think_enabled, std::optional<bool>(false));
  EXPECT_EQ(opt.context_window, std::optional<std::uint32_t>(8192));

  // Every key is present here with the wrong kind of value. think_enabled 1 is not read as true,
  // and an object is not taken as a list of one tool.
  const auto bad = parse(R"({"tools":{"a":1}, "tool_choice":3, "think_enabled":1, "context_window":-5})");
  const auto none = parse_chat_options(bad);
  EXPECT_TRUE(none.tools.empty());
  EXPECT_FALSE(none.tool_choice);
  EXPECT_FALSE(none.think_enabled);
  EXPECT_FALSE(none.context_window);
}

TEST(FlattenMessages, PromptShapes) {
  struct Case {
    const char* frame;
    const char* prompt;
  };
  // The closing assistant marker depends on "messages" being an array, even an empty one; without
  // that key only the system block is written. In the fourth row the empty system prompt writes no
  // block, a missing role becomes user, the bare 5 becomes a user turn with empty text, and a
  // content that is no text is written as empty.
  const Case cases[] = {
      {R"({"system_prompt":"S","messages":[{"role":"user","content":"C"}]})",
       "<|system|>\nS\n<|user|>\nC\n<|assistant|>\n"},
      {R"({"system_prompt":"S","messages":[]})", "<|system|>\nS\n<|assistant|>\n"},
      {R"({"system_prompt":"S"})", "<|system|>\nS\n"},
      {R"({"system_prompt":"","messages":[{"content":"C"}, 5, {"role":"tool","content":["x"]}]})",
       "<|user|>\nC\n<|user|>\n\n<|tool|>\n\n<|assistant|>\n"},
      {R"({"messages":"hi"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_messages(parse(c.frame)), c.prompt) << c.frame;
}

std::string b64(std::string_view bytes) { return crypto::base64::encode(bytes); }

// Indexes in "audios" count the messages that were kept. The entry without a role is dropped
// first, so "0" means the message with content "C", which stands second in the frame.
TEST(ParseChatMessages, MessagesWithoutARoleAreSkippedAndShiftAudioIndexes) {
  LogCapture logs;
  auto frame = parse(R"({"messages":[{"content":"no role"}, {"role":"user","content":"C"}, {"role":"assistant"}],
      "audios":{"0":[{"mime":"AuDiO/MpEg","bytes":[1,2,3]}]}})");
  const auto messages = parse_chat_messages(frame);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, json("")) << "an absent content is the empty text";
  // The text content has become a list with a text part, followed by the audio. The byte array is
  // sent on as base64, and the mime type is matched without regard to case.
  const json expected = json::array(
      {json{{"type", "text"}, {"text", "C"}},
       json{{"type", "input_audio"}, {"input_audio", {{"data", b64(std::string("\x01\x02\x03", 3))}, {"format", "mp3"}}}}});
  EXPECT_EQ(messages[0].content, expected);
  EXPECT_TRUE(logs.records().empty());
}

TEST(ParseChatMessages, ContentShapesGettingAudio) {
  // "AQID" is the base64 form of the bytes 1, 2, 3, the other accepted way to send audio bytes.
  const std::string part = R"([{"mime":"audio/wav","bytes":"AQID"}])";
  // Audio turns any content into a list. An existing list gets the part appended, a null or a
  // number is kept as the first element, and an empty text disappears, leaving the audio part
  // alone.
  auto frame = parse(R"({"messages":[{"role":"user","content":""}, {"role":"user","content":null},
      {"role":"user","content":[{"type":"text","text":"t"}]}, {"role":"user","content":7}],
      "audios":{"0":)" + part + R"(,"1":)" + part + R"(,"2":)" + part + R"(,"3":)" + part + "}}");
  const auto m = parse_chat_messages(frame);
  ASSERT_EQ(m.size(), 4u);
  ASSERT_EQ(m[0].content.size(), 1u);
  EXPECT_EQ(m[0].content[0]["type"], "input_audio") << "an empty text gets no text part";
  ASSERT_EQ(m[1].content.size(), 2u);
  EXPECT_TRUE(m[1].content[0].is_null());
  ASSERT_EQ(m[2].content.size(), 2u);
  EXPECT_EQ(m[2].content[0]["text"], "t");
  ASSERT_EQ(m[3].content.size(), 2u);
  EXPECT_EQ(m[3].content[0], json(7));
}

TEST(ParseChatMessages, MimeMap) {
  // The whole text is compared, so "audio/mpeg; codecs=mp3" does not match "audio/mpeg" and falls
  // back to wav, like any type not in the map.
  const std::pair<const char*, const char*> cases[] = {
      {"audio/wav", "wav"},   {"audio/x-wav", "wav"},   {"AUDIO/WAVE", "wav"},  {"audio/mpeg", "mp3"},
      {"audio/mp3", "mp3"},   {"audio/flac", "flac"},   {"Audio/X-Flac", "flac"}, {"audio/ogg", "wav"},
      {"image/png", "wav"},   {"audio/mpeg; codecs=mp3", "wav"},
  };
  for (const auto& [mime, format] : cases) {
    auto part = audio_part_to_openai_part(0, json{{"mime", mime}, {"bytes", json::array({1})}});
    ASSERT_TRUE(part) << mime;
    EXPECT_EQ((*part)["input_audio"]["format"], format) << mime;
  }
}

TEST(ParseChatMessages, SizeCapAndByteEncodings) {
  LogCapture logs;
  // The cap is inclusive and applies to the decoded size. 25 * 1024 * 1024 = 26214400 bytes pass
  // although their base64 text is about 35 million characters long; one byte more is dropped, and
  // the log reports 26214401.
  const std::string at_cap(kMaxAudioBytes, 'a');
  const std::string over_cap(kMaxAudioBytes + 1, 'a');
  EXPECT_TRUE(audio_part_to_openai_part(0, json{{"mime", "audio/wav"}, {"bytes", b64(at_cap)}}));
  EXPECT_FALSE(audio_part_to_openai_part(0, json{{"mime", "audio/wav"}, {"bytes", b64(over_cap)}}));
  EXPECT_EQ(logs.count("bridge: audio part exceeds 25 MB cap; dropped"), 1u);
  EXPECT_EQ(logs.field_of("bridge: audio part exceeds 25 MB cap; dropped", "bytes_len"), "26214401");
  EXPECT_EQ(logs.field_of("bridge: audio part exceeds 25 MB cap; dropped", "cap"), "26214400");

  // Removes the records of the size checks, so the emptiness check below speaks for the silent
  // drops alone.
  logs.clear();
  // Array elements must fit a byte, 0 to 255, and base64 must be strict. "AQ==" is the byte 1;
  // "AR==" differs only in bits that the padding discards, so a lenient decoder would give the
  // same byte, but it is refused here.
  const json silent_drops[] = {
      json{{"mime", "audio/wav"}, {"bytes", json::array({1, 256})}},
      json{{"mime", "audio/wav"}, {"bytes", json::array({1, -1})}},
      json{{"mime", "audio/wav"}, {"bytes", "AQI"}},   // unpadded
      json{{"mime", "audio/wav"}, {"bytes", "AQ J"}},  // white space
      json{{"mime", "audio/wav"}, {"bytes", "AR=="}},  // non-zero trailing bits
      json{{"mime", "audio/wav"}, {"bytes", 5}},
      json{{"mime", "audio/wav"}},
  };
  for (const auto& p : silent_drops) EXPECT_FALSE(audio_part_to_openai_part(0, p)) << p.dump();
  EXPECT_TRUE(logs.records().empty()) << "undecodable bytes are dropped without a log line";

  // An empty text decodes without error, to nothing, so this case is logged, unlike the
  // undecodable ones. An empty and a missing mime share one message, hence the count of 2 below.
  EXPECT_FALSE(audio_part_to_openai_part(0, json{{"mime", "audio/wav"}, {"bytes", ""}}));
  EXPECT_EQ(logs.count("bridge: audio part has zero bytes; dropped"), 1u);
  EXPECT_FALSE(audio_part_to_openai_part(0, json{{"mime", ""}, {"bytes", "AQ=="}}));
  EXPECT_FALSE(audio_part_to_openai_part(0, json{{"bytes", "AQ=="}}));
  EXPECT_EQ(logs.count("bridge: audio part missing mime; dropped"), 2u);
}

TEST(ParseChatMessages, AudiosMapKeysAndIndexes) {
  LogCapture logs;
  // Keys are read as decimal numbers, with leading zeros and a plus sign accepted: "01" is 1 and
  // "+2" is 2. The key is checked before the value, so "x" and "-1" are logged although their
  // lists are empty. "0" is a good key with a bad value, which leaves message 0 as the plain text
  // "a".
  auto frame = parse(R"({"messages":[{"role":"user","content":"a"}, {"role":"user","content":"b"},
      {"role":"user","content":"c"}],
      "audios":{"1":[{"mime":"audio/wav","bytes":[1]}], "01":[{"mime":"audio/mp3","bytes":[2]}],
                "+2":[{"mime":"audio/flac","bytes":[3]}], "x":[], "-1":[], "4":[{"mime":"audio/wav","bytes":[4]}],
                "0":"not an array", "99999999999999999999":[{"mime":"audio/wav","bytes":[5]}]}})");
  const auto m = parse_chat_messages(frame);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].content, json("a"));
  // "01" sorts before "1": both attach to message 1, in key order.
  ASSERT_EQ(m[1].content.size(), 3u);
  EXPECT_EQ(m[1].content[1]["input_audio"]["format"], "mp3");
  EXPECT_EQ(m[1].content[2]["input_audio"]["format"], "wav");
  ASSERT_EQ(m[2].content.size(), 2u);
  EXPECT_EQ(m[2].content[1]["input_audio"]["format"], "flac");
  EXPECT_EQ(logs.count("bridge: audios map key not an integer; dropped"), 3u) << "x, -1 and a key past 2^64";
  EXPECT_EQ(logs.count("bridge: audios entry not an array; dropped"), 1u);
  ASSERT_EQ(logs.count("bridge: audios map indexed past messages array; dropped"), 1u);
  // Index 4 with 3 messages is out of range; the entry is dropped and its index logged along with
  // the message count.
  EXPECT_EQ(logs.field_of("bridge: audios map indexed past messages array; dropped", "idx"), "4");
  EXPECT_EQ(logs.field_of("bridge: audios map indexed past messages array; dropped", "msgs"), "3");
}

TEST(ParseChatMessages, NoMessagesMeansAudiosAreNotLookedAt) {
  LogCapture logs;
  // The key "x" would be logged as no integer if the map were walked, as in the test above, so the
  // empty log proves the early return.
  EXPECT_TRUE(parse_chat_messages(parse(R"({"audios":{"x":[]}})")).empty());
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::runtime_settings::parsing

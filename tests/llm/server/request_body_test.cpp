/*
 * Checks the JSON bodies built for completion and chat requests to the model server. Sampling
 * settings and chat options go through the protocol builders, and the result is compared as exact
 * text where key order and number form matter, or parsed again where single fields do. The tests
 * also cover the steps around that: fitting the token limit to the context window, reading
 * messages sent by a phone, and adjusting the sampler for a model family before a body is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/server/protocol.hpp"
#include "llm/server/supervisor.hpp"
#include "support/log_capture.hpp"

namespace quorva::llm::server {
namespace {

using nlohmann::json;

// Leaves the optional samplers unset, so an extra key in a body can only come from what the test
// itself added.
SamplingConfig basic(std::uint32_t max_tokens = 512) {
  SamplingConfig s;
  s.temperature = 0.7f;
  s.top_p = 0.9f;
  s.top_k = 40;
  s.max_tokens = max_tokens;
  return s;
}

// Fixes the model name and streaming, so that tests differ only in sampler, options and messages.
// It returns text; tests that look at single fields parse it again.
std::string chat_text(const SamplingConfig& s, const ChatGenerateOptions& o = {},
                      std::vector<ChatMessage> messages = {{"user", "hi"}}) {
  return protocol::build_chat_completion_body("qwen", messages, s, o, true).dump();
}

// The settings are floats and are widened to double for JSON, so 0.7f appears as
// 0.699999988079071.
TEST(RequestBody, CompletionWithOnlyRequiredFields) {
  EXPECT_EQ(protocol::build_completion_body("Once", basic(), true).dump(),
            R"({"n_predict":512,"prompt":"Once","stream":true,"temperature":0.699999988079071,)"
            R"("top_k":40,"top_p":0.8999999761581421})");
  // n_predict is never clamped.
  EXPECT_EQ(protocol::build_completion_body("x", basic(0), true)["n_predict"], 0);
  EXPECT_EQ(protocol::build_completion_body("x", basic(100000), true)["n_predict"], 100000);
}

TEST(RequestBody, ChatWithOnlyRequiredFields) {
  EXPECT_EQ(chat_text(basic()),
            R"({"max_tokens":512,"messages":[{"content":"hi","role":"user"}],"model":"qwen","stream":true,)"
            R"("temperature":0.699999988079071,"top_k":40,"top_p":0.8999999761581421})");
}

// Zero and negative values, such as a dynatemp_range of 0.0 or a seed of -1, are real settings and
// must be sent; only an unset field is left out. The keys come out alphabetically because the JSON
// object sorts them.
TEST(RequestBody, EveryOptionalSamplerInKeyOrder) {
  SamplingConfig s = basic();
  s.min_p = 0.05f;
  s.repeat_penalty = 1.1f;
  s.presence_penalty = 0.5f;
  s.frequency_penalty = -0.5f;
  s.seed = -1;
  s.mirostat = 2;
  s.mirostat_tau = 5.0f;
  s.mirostat_eta = 0.1f;
  s.dynatemp_range = 0.0f;
  s.dynatemp_exponent = 1.0f;
  s.top_n_sigma = 1.5f;
  s.min_keep = 3;
  s.penalty_last_n = -1;
  s.dry_multiplier = 0.8f;
  s.dry_base = 1.75f;
  s.dry_allowed_length = 2;
  s.dry_penalty_last_n = 64;
  s.xtc_probability = 0.5f;
  s.xtc_threshold = 0.1f;
  s.stop = std::vector<std::string>{"</s>", "User:"};
  s.grammar = "root ::= \"yes\"";
  EXPECT_EQ(protocol::build_completion_body("p", s, true).dump(),
            R"({"dry_allowed_length":2,"dry_base":1.75,"dry_multiplier":0.800000011920929,)"
            R"("dry_penalty_last_n":64,"dynatemp_exponent":1.0,"dynatemp_range":0.0,)"
            R"("frequency_penalty":-0.5,"grammar":"root ::= \"yes\"","min_keep":3,"min_p":0.05000000074505806,)"
            R"("mirostat":2,"mirostat_eta":0.10000000149011612,"mirostat_tau":5.0,"n_predict":512,)"
            R"("penalty_last_n":-1,"presence_penalty":0.5,"prompt":"p","repeat_penalty":1.100000023841858,)"
            R"("seed":-1,"stop":["</s>","User:"],"stream":true,"temperature":0.699999988079071,"top_k":40,)"
            R"("top_n_sigma":1.5,"top_p":0.8999999761581421,"xtc_probability":0.5,)"
            R"("xtc_threshold":0.10000000149011612})");
}

// The integers must keep their full range, signed for the seed and unsigned for the counts, and
// mirostat 255 must print as a number. The two floats that are not finite become null, as JSON
// cannot express them.
TEST(RequestBody, ExtremeNumbers) {
  SamplingConfig s = basic(std::numeric_limits<std::uint32_t>::max());
  s.temperature = std::numeric_limits<float>::quiet_NaN();
  s.top_p = std::numeric_limits<float>::infinity();
  s.seed = std::numeric_limits<std::int64_t>::min();
  s.mirostat = 255;
  s.min_keep = std::numeric_limits<std::uint32_t>::max();
  const std::string text = protocol::build_completion_body("", s, false).dump();
  EXPECT_EQ(text,
            R"({"min_keep":4294967295,"mirostat":255,"n_predict":4294967295,"prompt":"",)"
            R"("seed":-9223372036854775808,"stream":false,"temperature":null,"top_k":40,"top_p":null})");
}

TEST(RequestBody, StopAndGrammarRules) {
  // A grammar is trimmed, and what is left decides its key. If it parses as a JSON object it goes
  // out as json_schema, otherwise as text under grammar. So "[1,2]", valid JSON but no object,
  // stays a grammar, and so does an object followed by junk. If nothing is left, neither key is
  // sent. An empty stop list counts as none, while repeated entries are kept.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> stop;
    std::optional<std::string> grammar;
    json expect;  // the optional keys only
  };
  const Case cases[] = {
      {"empty stop list", std::vector<std::string>{}, std::nullopt, json::object()},
      {"stop list", std::vector<std::string>{"a", "a"}, std::nullopt, {{"stop", {"a", "a"}}}},
      {"schema with spaces", std::nullopt, "  {\"type\": \"object\"}\n",
       {{"json_schema", {{"type", "object"}}}}},
      {"brace but not json", std::nullopt, " {not json ", {{"grammar", "{not json"}}},
      {"object then junk", std::nullopt, "{\"a\":1} x", {{"grammar", "{\"a\":1} x"}}},
      {"array is no schema", std::nullopt, "[1,2]", {{"grammar", "[1,2]"}}},
      {"gbnf", std::nullopt, "root ::= [a-z]+", {{"grammar", "root ::= [a-z]+"}}},
      {"only spaces", std::nullopt, " \t\n ", json::object()},
      {"empty", std::nullopt, "", json::object()},
  };
  for (const auto& c : cases) {
    SamplingConfig s = basic();
    s.stop = c.stop;
    s.grammar = c.grammar;
    // Starting from an empty object lets the comparison also catch a key that should not have been
    // added.
    json body = json::object();
    protocol::insert_optional_samplers(body, s);
    EXPECT_EQ(body, c.expect) << c.name;
  }
}

TEST(RequestBody, ChatTemplateKwargs) {
  // Only false is written for think_enabled; true adds nothing, just like an unset value. A budget
  // of 0 is a real value and is sent. With neither to send, the whole chat_template_kwargs object
  // is left out.
  struct Case {
    std::optional<bool> think;
    std::optional<std::uint32_t> budget;
    std::optional<json> expect;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt},
      {false, std::nullopt, json{{"enable_thinking", false}}},
      {std::nullopt, 512u, json{{"thinking_budget", 512}}},
      {true, 0u, json{{"thinking_budget", 0}}},
      {false, 1024u, json{{"enable_thinking", false}, {"thinking_budget", 1024}}},
  };
  for (const auto& c : cases) {
    ChatGenerateOptions o;
    o.think_enabled = c.think;
    o.max_thinking_tokens = c.budget;
    json body = json::parse(chat_text(basic(), o));
    if (c.expect) {
      EXPECT_EQ(body["chat_template_kwargs"], *c.expect);
    }
    else EXPECT_FALSE(body.contains("chat_template_kwargs")) << body.dump();
  }
}

TEST(RequestBody, ToolsToolChoiceAndOptionStops) {
  ChatGenerateOptions o;
  // The stop list in the options does not reach the body; here a stop key could come only from
  // SamplingConfig, which has none.
  o.stop = std::vector<std::string>{"never sent"};
  json body = json::parse(chat_text(basic(), o));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("stop"));

  o.tools = {json{{"type", "function"}, {"function", {{"name", "get_time"}, {"parameters", json::object()}}}}};
  o.tool_choice = "auto";
  body = json::parse(chat_text(basic(), o));
  EXPECT_EQ(body["tools"], json::array({o.tools[0]}));
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_FALSE(body.contains("stop"));
}

TEST(RequestBody, ChatTokenLimitClamp) {
  struct Case {
    std::uint32_t requested;
    std::optional<std::uint32_t> ctx;
    std::uint32_t expect;
  };
  // Without a window the limit is held between 1 and 2048. With one, the expected caps fit half
  // the window, raised to at least 256 but kept below the window itself: 9000 gives 4500, 300
  // gives 256 rather than 150, and 100 gives 99. A window of 0 sets no cap in these cases, yet
  // raises 100 to 256.
  const Case cases[] = {
      {0, std::nullopt, 1},      {5000, std::nullopt, 2048}, {2048, std::nullopt, 2048},
      {100, std::nullopt, 100},  {100, 0u, 256},             {1000, 0u, 1000},
      {1000, 300u, 256},         {1000, 100u, 99},           {1000, 2u, 1},
      {5000, 9000u, 4500},       {0, 9000u, 1},              {1000, 512u, 256},
      // A window of one token: the bounds cross; the request still carries a usable limit.
      {1000, 1u, 1},             {0, 1u, 1},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 2147483647},
      {std::numeric_limits<std::uint32_t>::max(), 0u, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::clamp_chat_max_tokens(c.requested, c.ctx), c.expect)
        << c.requested << " in " << (c.ctx ? std::to_string(*c.ctx) : "none");
    ChatGenerateOptions o;
    o.context_window = c.ctx;
    EXPECT_EQ(json::parse(chat_text(basic(c.requested), o))["max_tokens"], c.expect);
  }
}

TEST(RequestBody, LargeContextWindowWarnsOncePerBody) {
  testing::LogCapture logs;
  const char* message =
      "bridge: requested context_window exceeds running -c; server will silently clamp until subprocess "
      "respawn lands";
  ChatGenerateOptions o;
  // Exactly the running size, so nothing is logged; 9000 further down is above it.
  o.context_window = 8192;
  chat_text(basic(), o);
  EXPECT_EQ(logs.count(message), 0u);
  o.context_window = 9000;
  chat_text(basic(), o);
  ASSERT_EQ(logs.count(message), 1u);
  const auto r = logs.with_message(message)[0];
  EXPECT_EQ(r.target, "quorva_desktop_lib::llm::server::protocol");
  EXPECT_EQ(testing::LogCapture::field(r, "requested"), "9000");
  EXPECT_EQ(testing::LogCapture::field(r, "running"), "8192");
  EXPECT_EQ(r.level, log::Level::warn);
  // The completion body never looks at the window.
  protocol::build_completion_body("p", basic(), true);
  EXPECT_EQ(logs.count(message), 1u);
}

TEST(RequestBody, MessagesFromThePhone) {
  const json phone = json::parse(R"([
    {"role": "system", "content": "be brief", "name": "ignored"},
    {"role": "user"},
    {"content": "no role"},
    {"role": 7, "content": "role not a text"},
    "not an object",
    {"role": "user", "content": [{"type": "text", "text": "what is this"},
                                 {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]},
    {"role": "assistant", "content": null},
    {"role": "tool", "content": {"x": 1}}
  ])");
  // Eight items go in and five come out. An item is dropped when it is not an object, or when its
  // role is missing or not text. Missing content becomes an empty string, while null stays null.
  // Dropping shifts the indexes, so msgs[2] is phone[5].
  const auto msgs = protocol::chat_messages_from_json(phone);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], (ChatMessage{"system", "be brief"}));
  EXPECT_EQ(msgs[1], (ChatMessage{"user", ""}));
  EXPECT_EQ(msgs[2].content, phone[5]["content"]);
  EXPECT_EQ(msgs[3], (ChatMessage{"assistant", nullptr}));
  EXPECT_EQ(msgs[4], (ChatMessage{"tool", json{{"x", 1}}}));
  EXPECT_TRUE(protocol::chat_messages_from_json(json::object()).empty());

  const json body = json::parse(chat_text(basic(), {}, msgs));
  ASSERT_EQ(body["messages"].size(), 5u);
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(body["messages"][1], (json{{"role", "user"}, {"content", ""}}));
  EXPECT_EQ(body["messages"][2]["content"], phone[5]["content"]);  // image parts pass through
  EXPECT_EQ(body["messages"][3], (json{{"role", "assistant"}, {"content", nullptr}}));
}

TEST(RequestBody, PerFamilySampler) {
  using supervisor::apply_per_family_sampler;
  struct Case {
    const char* model;
    std::optional<float> repeat_penalty;
    std::optional<float> expect;
  };
  // For the Gemma 4 name, 1.15 is the lowest penalty that comes out: an unset value or 1.0 is
  // raised to it, and 1.3 is kept. The other names keep what they had, unset included.
  const Case cases[] = {
      {"gemma-4-E4B-it-Q4_K_M", std::nullopt, 1.15f},
      {"gemma-4-E4B-it-Q4_K_M", 1.0f, 1.15f},
      {"gemma-4-E4B-it-Q4_K_M", 1.3f, 1.3f},
      {"gemma-4-E4B-it-Q4_K_M", 1.15f, 1.15f},
      {"qwen2.5-7b-instruct", 1.0f, 1.0f},
      {"qwen2.5-7b-instruct", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SamplingConfig s = basic();
    s.repeat_penalty = c.repeat_penalty;
    EXPECT_EQ(apply_per_family_sampler(c.model, s).repeat_penalty, c.expect) << c.model;
  }

  SamplingConfig s = basic();
  const SamplingConfig gemma = apply_per_family_sampler("gemma-4-E2B", s);
  EXPECT_EQ(protocol::build_completion_body("p", gemma, true).dump().find(R"("repeat_penalty":1.149999976158142)")
                != std::string::npos,
            true);
  ASSERT_TRUE(gemma.stop);
  EXPECT_EQ(*gemma.stop, (std::vector<std::string>{"({prompt:", "{prompt:<|\"|>", "<|im_start|>"}));

  // Configured strings first, each extra one once.
  s.stop = std::vector<std::string>{"<|im_start|>", "User:"};
  // This name has no dash between "gemma" and "4" and still gets the extra strings. "<|im_start|>"
  // is already configured, so it keeps its first place and is not added again.
  EXPECT_EQ(*apply_per_family_sampler("gemma4-light", s).stop,
            (std::vector<std::string>{"<|im_start|>", "User:", "({prompt:", "{prompt:<|\"|>"}));
  // Other families keep an unset list unset.
  s.stop.reset();
  EXPECT_FALSE(apply_per_family_sampler("llama-3.1-8b", s).stop);
  EXPECT_EQ(apply_per_family_sampler("llama-3.1-8b", basic()), basic());
}

}  // namespace
}  // namespace quorva::llm::server

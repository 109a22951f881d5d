/*
 * Pins down the JSON behavior of SamplingConfig and RuntimeOverrides: which inputs are accepted,
 * what is written, and the exact error text. Both can be read from text or from an already parsed
 * value, and the two routes differ. The text route sees repeated keys and reports line and column;
 * the value route gets a tree in which repeats are already resolved and has no positions. Both
 * records also accept an array whose elements follow the field order.
 */
#include "config/sampling_config.hpp"

#include <gtest/gtest.h>

#include "config/runtime_overrides.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;
using nlohmann::json_literals::operator""_json;

// These members take 64 characters, and the columns expected in the error table depend on that
// length. Changing the spacing or a value here shifts them.
constexpr std::string_view kRequired = R"("temperature": 0.7, "top_p": 0.9, "top_k": 40, "max_tokens": 512)";

// Puts the required members first and then the extra ones. The extra text starts at column 68: one
// brace, 64 characters, a comma and a space come before it.
std::string obj(std::string_view extra) {
  std::string out = "{";
  out += kRequired;
  if (!extra.empty()) {
    out += ", ";
    out += extra;
  }
  out += "}";
  return out;
}

TEST(SamplingConfig, RequiredFieldsAndNullsOnWrite) {
  auto c = json::from_text<SamplingConfig>(obj(R"("stop": ["<|im_end|>"])"));
  ASSERT_TRUE(c) << c.error().message;
  // Empty optional fields are written as null and not left out, so the text lists the whole field
  // set in declaration order. The float 0.7 is written in its short form here.
  EXPECT_EQ(json::to_compact(*c),
            R"({"temperature":0.7,"top_p":0.9,"top_k":40,"max_tokens":512,"min_p":null,"repeat_penalty":null,)"
            R"("presence_penalty":null,"frequency_penalty":null,"seed":null,"mirostat":null,"mirostat_tau":null,)"
            R"("mirostat_eta":null,"dynatemp_range":null,"dynatemp_exponent":null,"top_n_sigma":null,)"
            R"("min_keep":null,"penalty_last_n":null,"dry_multiplier":null,"dry_base":null,)"
            R"("dry_allowed_length":null,"dry_penalty_last_n":null,"xtc_probability":null,)"
            R"("xtc_threshold":null,"stop":["<|im_end|>"],"grammar":null})");
  // The in-memory form carries the double expansion of the single-precision value.
  auto v = json::to_json_value(*c);
  EXPECT_EQ(v["temperature"].dump(), "0.699999988079071");
  EXPECT_EQ(v["stop"][0], "<|im_end|>");
}

TEST(SamplingConfig, ReadErrorsFromText) {
  // The expected column is that of the last character of the offending value. For "seed": 1.5 the
  // key starts at 68 and the number fills 76 to 78, so 78 is reported. A missing field is reported
  // at the closing brace.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"{}", "missing field `temperature` at line 1 column 2"},
      {R"({"temperature": 1, "top_p": 1, "top_k": 1})", "missing field `max_tokens` at line 1 column 42"},
      {obj(R"("top_k": 4)"), "duplicate field `top_k` at line 1 column 77"},
      {R"({"temperature": null})", "invalid type: null, expected f32 at line 1 column 20"},
      {obj(R"("seed": 1.5)"), "invalid type: floating point `1.5`, expected i64 at line 1 column 78"},
      {R"({"temperature": 0.7, "top_p": 0.9, "top_k": -1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"({"temperature": 0.7, "top_p": 0.9, "top_k": 40.0})",
       "invalid type: floating point `40.0`, expected u32 at line 1 column 48"},
      {R"({"temperature": 0.7, "top_p": 0.9, "top_k": 4e1})",
       "invalid type: floating point `40.0`, expected u32 at line 1 column 47"},
      {obj(R"("mirostat": 256)"), "invalid value: integer `256`, expected u8 at line 1 column 82"},
      {obj(R"("stop": "x")"), "invalid type: string \"x\", expected a sequence at line 1 column 78"},
      {obj(R"("stop": [1])"), "invalid type: integer `1`, expected a string at line 1 column 77"},
      {obj(R"("grammar": true)"), "invalid type: boolean `true`, expected a string at line 1 column 82"},
      {obj(R"("min_p": {})"), "invalid type: map, expected f32 at line 1 column 78"},
      {R"([0.7, 0.9])", "invalid length 2, expected struct SamplingConfig with 25 elements at line 1 column 10"},
      {R"("x")", "invalid type: string \"x\", expected struct SamplingConfig at line 1 column 3"},
      {R"({"temperature": 1e39})",
       "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 20"},
      {obj(R"("min_p": -1e39)"),
       "invalid value: floating point `-1e39`, expected a finite f32 at line 1 column 81"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<SamplingConfig>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // 26 elements: the text reader stops at the extra element.
  std::string long_array = "[0.7,0.9,40,512";
  // Four values plus 22 nulls make 26 elements, one more than the 25 fields.
  for (int i = 0; i < 22; ++i) long_array += ",null";
  auto r = json::from_text<SamplingConfig>(long_array + "]");
  ASSERT_FALSE(r);
  // Only the start of the message is compared. The value route below words the same excess
  // differently, as an invalid length.
  EXPECT_TRUE(r.error().message.starts_with("trailing characters")) << r.error().message;
}

TEST(SamplingConfig, ReadErrorsFromValueCarryNoPosition) {
  auto dup = json::from_value<SamplingConfig>(nlohmann::json::parse(obj(R"("top_k": 4)")));
  ASSERT_TRUE(dup);  // the parse resolved the repeated key to its last value
  // The required part sets top_k to 40 and the repeat to 4; the text route refuses the same input
  // as a duplicate field.
  EXPECT_EQ(dup->top_k, 4u);
  auto missing = json::from_value<SamplingConfig>(R"({"temperature": 1})"_json);
  ASSERT_FALSE(missing);
  // top_k and max_tokens are missing too, but the first absent field in declaration order is the
  // one named.
  EXPECT_EQ(missing.error().message, "missing field `top_p`");
  // Several bad members: the first in key order is reported.
  auto order = json::from_value<SamplingConfig>(R"({"top_k": "x", "max_tokens": -1, "temperature": 0})"_json);
  ASSERT_FALSE(order);
  // nlohmann::json keeps object members sorted by key, so max_tokens is met before top_k although
  // it was written after it.
  EXPECT_EQ(order.error().message, "invalid value: integer `-1`, expected u32");
  // The tree is complete before reading starts, so the message can give the full length of 26.
  nlohmann::json arr = nlohmann::json::array({0.7, 0.9, 40, 512});
  for (int i = 0; i < 22; ++i) arr.push_back(nullptr);
  auto too_long = json::from_value<SamplingConfig>(arr);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "invalid length 26, expected fewer elements in array");
  auto nonfinite = json::from_value<SamplingConfig>(R"({"temperature": 1e39, "top_p": 1, "top_k": 1, "max_tokens": 1})"_json);
  ASSERT_FALSE(nonfinite);
  EXPECT_EQ(nonfinite.error().message, "invalid value: floating point `1e39`, expected a finite f32");
}

TEST(SamplingConfig, AcceptedValues) {
  auto c = json::from_text<SamplingConfig>(
      R"({"temperature": 1, "top_p": 1.0, "top_k": 0, "max_tokens": 4294967295, "seed": -1,
          "penalty_last_n": -1, "min_p": null, "stop": [], "grammar": "", "Temperature": 5,
          "unknown": {"deep": [1, {"x": null}]}, "mirostat": 255, "seed": null})"
      R"()");
  // A repeat is refused even when the second value is null, so null does not count as an absent
  // key.
  ASSERT_FALSE(c);  // "seed" twice
  auto ok = json::from_text<SamplingConfig>(
      R"({"temperature": 1, "top_p": 1.0, "top_k": 0, "max_tokens": 4294967295, "seed": -1,
          "penalty_last_n": -1, "min_p": null, "stop": [], "grammar": "", "Temperature": 5,
          "unknown": {"deep": [1, {"x": null}]}, "mirostat": 255})");
  // The same text without the second seed is accepted, so the repeat alone caused the refusal
  // above.
  ASSERT_TRUE(ok) << ok.error().message;
  // An integer is accepted for a float field, and "Temperature" is ignored as an unknown member
  // because names are case-sensitive; otherwise this would be 5.
  EXPECT_EQ(ok->temperature, 1.0f);
  EXPECT_EQ(ok->seed, -1);
  EXPECT_EQ(ok->penalty_last_n, -1);
  EXPECT_FALSE(ok->min_p);
  ASSERT_TRUE(ok->stop);
  // An empty list differs from an absent one. The same holds for the empty grammar, and both are
  // written back as they are rather than as null.
  EXPECT_TRUE(ok->stop->empty());
  EXPECT_EQ(ok->grammar, "");
  EXPECT_EQ(ok->mirostat, 255);
  auto text = json::to_compact(*ok);
  EXPECT_NE(text.find(R"("stop":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("grammar":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("temperature":1.0)"), std::string::npos);
  // Compares the whole results, so a failed second read would count as unequal as well.
  EXPECT_EQ(json::from_text<SamplingConfig>(text), ok);

  // An array may end after the four required fields, and the rest stay empty. With two elements it
  // is refused, as the error table shows.
  auto positional = json::from_text<SamplingConfig>("[0.7, 0.9, 40, 256]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->max_tokens, 256u);
  EXPECT_FALSE(positional->stop);

  auto optional = json::optional_from_text<SamplingConfig>(" null ");
  // The outer result says that reading worked, the inner optional that the document was null.
  ASSERT_TRUE(optional);
  EXPECT_FALSE(*optional);
}

TEST(RuntimeOverrides, ReadAndWrite) {
  // No field is required here, so both an empty object and an empty array give the default record.
  for (auto text : {"{}", "[]"}) {
    auto o = json::from_text<RuntimeOverrides>(text);
    ASSERT_TRUE(o) << text;
    EXPECT_EQ(*o, RuntimeOverrides{});
  }
  EXPECT_EQ(json::to_compact(RuntimeOverrides{}),
            R"({"context_length":null,"gpu_layers":null,"gpu_offload_auto":null,"cpu_threads":null,)"
            R"("eval_batch_size":null,"max_concurrent":null,"flash_attention":null,"keep_in_memory":null,)"
            R"("unified_kv_cache":null,"rope_freq_base":null,"rope_freq_scale":null,"tensor_split":null,)"
            R"("gpu_devices":null})");
  RuntimeOverrides set;
  set.context_length = 8192;
  set.flash_attention = true;
  EXPECT_EQ(json::to_compact(set),
            R"({"context_length":8192,"gpu_layers":null,"gpu_offload_auto":null,"cpu_threads":null,)"
            R"("eval_batch_size":null,"max_concurrent":null,"flash_attention":true,"keep_in_memory":null,)"
            R"("unified_kv_cache":null,"rope_freq_base":null,"rope_freq_scale":null,"tensor_split":null,)"
            R"("gpu_devices":null})");

  auto o = json::from_text<RuntimeOverrides>(
      R"({"rope_freq_base": 10000, "tensor_split": " 3, 1 ", "gpu_devices": "", "other": [1]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->rope_freq_base, 10000.0f);
  // The text is kept with its spaces; the record does not trim or interpret it.
  EXPECT_EQ(o->tensor_split, " 3, 1 ");
  // An empty string is a set value, distinct from a field that was never given.
  EXPECT_EQ(o->gpu_devices, "");
  EXPECT_EQ(json::from_text<RuntimeOverrides>(json::to_compact(*o)), o);

  auto two = json::from_text<RuntimeOverrides>("[4096, 12]");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->context_length, 4096u);
  EXPECT_EQ(two->gpu_layers, 12u);
  EXPECT_FALSE(two->cpu_threads);

  // Types are not converted: 8192.0 and "8192" are refused for an integer field, and 1 or "true"
  // for a boolean. 4294967296 is 2^32, one above the largest u32. The messages have no position
  // because these cases are read from parsed values.
  struct Case {
    const char* text;
    const char* error;
  } errors[] = {
      {R"({"context_length": 8192.0})", "invalid type: floating point `8192.0`, expected u32"},
      {R"({"context_length": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"context_length": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"context_length": "8192"})", "invalid type: string \"8192\", expected u32"},
      {R"({"flash_attention": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"flash_attention": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"rope_freq_scale": 1e300})", "invalid value: floating point `1e300`, expected a finite f32"},
      {R"(null)", "invalid type: null, expected struct RuntimeOverrides"},
  };
  for (const auto& c : errors) {
    auto r = json::from_value<RuntimeOverrides>(nlohmann::json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // Read from text on purpose, since parsing into a tree first would keep the last value and hide
  // the repeat.
  auto dup = json::from_text<RuntimeOverrides>(R"({"gpu_layers": 1, "gpu_layers": 2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `gpu_layers` at line 1 column 33");
  nlohmann::json fourteen = nlohmann::json::array();
  // One element more than the 13 fields.
  for (int i = 0; i < 14; ++i) fourteen.push_back(nullptr);
  auto too_long = json::from_value<RuntimeOverrides>(fourteen);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "invalid length 14, expected fewer elements in array");
}

}  // namespace
}  // namespace quorva::config

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "image/anti_leak.hpp"

namespace al = quorva::image::anti_leak;

namespace {

struct Case {
  std::string in;
  std::string want;
};

}  // namespace

TEST(AntiLeak, RawThinking) {
  const Case cases[] = {
      {"", ""},
      {"Hello", "Hello"},
      {"A <THINK>plan</Think>cat", "A cat"},
      {"A <|channel|>plan<|channel|>cat", "A cat"},
      {"A cat <think>and then", "A cat "},
      {"A <think>x <think>y</think> cat", "A  cat"},
      {"<thinking>a</thinking>B<thinking>c</THINKING>D", "BD"},
      {"<|channel>thought reasoning<channel|>A fox", "A fox"},
      {"<|channel>analysis<channel|>A fox", "A fox"},
      // An opener without a later closer ends the removal even when a later block would close.
      {"x</think>y<think>z", "x</think>y"},
      // A cut-off channel with a closer of another kind later stays.
      {"A <|channel|>x </think> b", "A <|channel|>x </think> b"},
      // A block whose removal joins two halves into a new opener is found again, as a fresh search would.
      {"<thi<think>a</think>nk>b</think>c", "c"},
      {"Sure {\"name\":\"gen\",\"arguments\":{\"prompt\":\"a }cat\"}} done", "Sure done"},
      {"{\"image\":true,\"text\":\"a red fox\"}", "a red fox"},
      {"{\"image\":true}", ""},
      {"x {\"tool\": {\"a\": \"b\"", "x"},
      {"a { b } c {x: 1}", "a { b } c {x: 1}"},
      {"keep {\"other\":1} this", "keep {\"other\":1} this"},
      {"a\n\n{\"IMAGE\" : 1, \"text\": \"fox\"}  \t tail", "a\n\nfox tail"},
      {"{\"image\":1,\"text\":5} x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(al::strip_raw_thinking(c.in), c.want) << c.in;
}

TEST(AntiLeak, ClosedBlocksMatchRepeatedSearchFromTheStart) {
  // The one-pass removal against the literal rule on tricky overlaps.
  const auto naive = [](std::string text, std::string_view op, std::string_view cl) {
    for (;;) {
      const auto o = text.find(op);
      if (o == std::string::npos) return text;
      const auto c = text.find(cl, o + op.size());
      if (c == std::string::npos) return text;
      text.erase(o, c + cl.size() - o);
    }
  };
  const std::string_view texts[] = {"aab[b]b]", "[[[]]]", "[[x]][]]", "<<a>>b>", "[a[]b[]]c[", "ab[]ab][]b"};
  const std::pair<std::string_view, std::string_view> markers[] = {{"[", "]"}, {"ab", "b]"}, {"[[", "]]"},
                                                                   {"<a", ">"}, {"b[", "]b"}, {"a", ""}};
  for (const auto text : texts)
    for (const auto& [op, cl] : markers)
      EXPECT_EQ(al::strip_closed_block(text, op, cl), naive(std::string(text), op, cl)) << text << " " << op;
}

TEST(AntiLeak, LeakPreamble) {
  const Case cases[] = {
      {"Hello", "Hello"},
      {"  \n Hello", "Hello"},
      {"Let me think about this.", ""},
      {"Let me think.\n\nA cat on a mat", "A cat on a mat"},
      {"Here's a thinking process:\n1. **Subject**\n   - a cat\n\nA cat on a mat, warm light",
       "A cat on a mat, warm light"},
      {"1. **Subject**\n   - a cat\n\nA cat on a mat, warm light", "A cat on a mat, warm light"},
      {"1. A cat on a mat", ""},
      {"1990 was a good year", "1990 was a good year"},
      {"1. a cat\n2. a dog", "1. a cat\n2. a dog"},
      {"1) Analyze\n2) **Plan**\n> quoted\n\tindented\nA red fox", "A red fox"},
      {"Final answer:\nA red fox", "A red fox"},
      {"Here is the answer: a red fox", ""},
      {"</think>\n\n<think>  A cat", "A cat"},
      {"Reasoning: x\nAnalysis: y\nA fox", "Analysis: y\nA fox"},
      {"\u00a0\u3000Let me consider\nfox", "fox"},
  };
  for (const auto& c : cases) EXPECT_EQ(al::strip_leak_preamble(c.in), c.want) << c.in;
}

TEST(AntiLeak, IntroLineIsNotTrimmedFirst) {
  constexpr std::array<std::string_view, 1> needles{"final answer:"};
  EXPECT_EQ(al::strip_intro_line(" Final answer:\nx", needles), " Final answer:\nx");
  EXPECT_EQ(al::strip_intro_line("FINAL ANSWER:\n\n\n x", needles), " x");
}


// UTF-8 helpers that the outputs rely on with text from outside.
#include <gtest/gtest.h>

#include "diagnostics/text.hpp"

namespace quorva::diagnostics::text {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u2003\t name \u00a0\n"), "name");
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_EQ(trim("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(trim_start("\u2029\u0085 a \u202f"), "a \u202f");
  EXPECT_EQ(trim_end("\u2029 a \u202f\u205f"), "\u2029 a");
  EXPECT_EQ(trim_end("a\u200b"), "a\u200b");  // zero-width space is no white space
  EXPECT_EQ(trim_end("a\xe2\x80"), "a\xe2\x80");
}

TEST(Text, FirstCharsNeverSplitsACharacter) {
  EXPECT_EQ(first_chars("a\u00e9\u732b\U0001F600z", 4), "a\u00e9\u732b\U0001F600");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("\xe7\x8c", 1), "\xe7");  // a truncated sequence counts byte by byte
}

TEST(Text, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9\U0001F600"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Text, ControlCharactersAnywhereInText) {
  EXPECT_FALSE(has_control("name \u00a0\u00e9 \U0001F600"));  // U+00A0 is a space, not a control
  for (const char* text : {"a\tb", "\x7f", "tail\n", "c1 \u0085 here", "\u009f", "\x85"})
    EXPECT_TRUE(has_control(text)) << text;  // the lone byte 0x85 is judged as itself
  EXPECT_FALSE(has_control(""));
}

TEST(Text, EscapeLeavesPrintableTextAlone) {
  EXPECT_EQ(escape("path=/home/u/M\u00f6del \u732b.gguf"), "path=/home/u/M\u00f6del \u732b.gguf");
  EXPECT_EQ(escape(std::string("nul\0end", 7)), "nul\\u{0}end");
  EXPECT_EQ(escape("\u009b31m"), "\\u{9b}31m");
  // A direction control would reorder the log line it stands in: escaped, while right-to-left letters stay.
  EXPECT_EQ(escape("rtl-\u202egnp.exe \u2066x\u2069"), "rtl-\\u{202e}gnp.exe \\u{2066}x\\u{2069}");
  EXPECT_EQ(escape("\u05e2\u05d1\u0631 \u200f"), "\u05e2\u05d1\u0631 \u200f");
}

// What may be shown or sent as a name: invalid bytes, control characters and the invisible direction controls
// become U+FFFD; every other character, right-to-left letters and the direction marks included, is kept.
TEST(Text, ShownNamesReplaceWhatWouldHideOrReorderText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Qwen2.5 7B", "Qwen2.5 7B"},
      {"old-\xff\xfe-q4_0", "old-\uFFFD\uFFFD-q4_0"},
      {"\u202eevil\u202c name", "\uFFFDevil\uFFFD name"},
      {"\u202a\u202b\u202d \u2066\u2067\u2068\u2069", "\uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bell\x07 tab\t c1\u0085", "bell\uFFFD tab\uFFFD c1\uFFFD"},
      {"\u05e2\u05d1\u05e8\u05d9\u05ea \u0639\u0631\u0628\u064a \u200e\u200f", "\u05e2\u05d1\u05e8\u05d9\u05ea \u0639\u0631\u0628\u064a \u200e\u200f"},
      {"\u2029 \u2065 \u206a", "\u2029 \u2065 \u206a"},  // neighbours of the two ranges are not controls
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << escape(c.in);
  EXPECT_TRUE(is_bidi_control(0x202E));
  EXPECT_FALSE(is_control(0x202E)) << "input checks keep accepting it: a model id may hold it";
}

}  // namespace
}  // namespace quorva::diagnostics::text

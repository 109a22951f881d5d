#pragma once
// UTF-8 helpers shared by the log outputs, the dump, the engine log and the host name. Input text may be
// invalid UTF-8 (file names, program output); every function here tolerates that.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorva::diagnostics::text {

// One decoded character: an invalid byte decodes as itself with valid = false and length 1.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Decoded decode(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
bool is_unicode_space(char32_t c);
// C0 controls, DEL and the C1 range U+0080..U+009F.
bool is_control(char32_t c);
// Whether any character of `text` is a control character (an invalid byte is judged as itself).
bool has_control(std::string_view text);
// The invisible bidirectional formatting controls (U+202A..U+202E, U+2066..U+2069): shown as they are, they
// reorder the text around them. Only display and logs care; input that holds them is not refused for it.
bool is_bidi_control(char32_t c);

// A name as it may be shown or sent: invalid UTF-8, control characters and bidirectional formatting
// controls each replaced by U+FFFD; every other character (right-to-left letters included) kept.
std::string shown(std::string_view text);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The first `max_chars` characters (an invalid byte counts as one); a character is never cut in half.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// Replaces each invalid sequence with U+FFFD.
std::string lossy(std::string_view text);

// Appends `text` with control characters escaped ("\n", "\r", "\t", otherwise "\u{1b}"), bidirectional
// formatting controls as "\u{202e}" and invalid bytes written as "\x{ff}", so that outside text can never
// start a line of its own in a log nor reorder the line it stands in.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

}  // namespace quorva::diagnostics::text

#pragma once
// Cleaning a language model's raw answer of what leaks around the image prompt it was asked for: reasoning
// blocks (closed or left open), tool-call JSON, image envelopes carrying the text, announced thinking and
// numbered analysis steps. Pure text-to-text functions; letter case is folded for ASCII only.
// White space is Unicode's (diagnostics::text).

#include <span>
#include <string>
#include <string_view>

namespace quorva::image::anti_leak {

// The public pair, applied in this order.
std::string strip_raw_thinking(std::string_view answer);
std::string strip_leak_preamble(std::string_view text);

// Removes opener...closer spans, the first opener with the first closer after it, until an opener has no
// closer after it. `_ci` matches either marker in any ASCII letter case.
std::string strip_closed_block(std::string_view text, std::string_view opener, std::string_view closer);
std::string strip_closed_block_ci(std::string_view text, std::string_view opener, std::string_view closer);

// Drops objects opening with a "tool", "image_url", "arguments" or "name" key (nested objects included);
// unchanged when there is none, else JSON white-space runs become one space and the result is trimmed.
std::string strip_tool_image_envelope(std::string_view text);
// Replaces objects opening with an "image" key by their "text" string member (or nothing); unchanged when
// there is none, else space and tab runs become one space and the result is trimmed.
std::string repair_image_text_envelope(std::string_view text);
// The text after the first line (and the line feeds that follow it) when the text, lower-cased, starts with
// one of the lower-case `needles`; empty for a one-line text.
std::string strip_intro_line(std::string_view text, std::span<const std::string_view> needles);

}  // namespace quorva::image::anti_leak

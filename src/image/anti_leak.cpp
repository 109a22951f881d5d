#include "image/anti_leak.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "diagnostics/text.hpp"
#include "image/format.hpp"

namespace quorva::image::anti_leak {

namespace {

using diagnostics::text::trim;
using diagnostics::text::trim_start;
using format::ascii_lower;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_json_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool starts_with_folded(std::string_view text, std::string_view lower_needle) {
  if (text.size() < lower_needle.size()) return false;
  for (std::size_t i = 0; i < lower_needle.size(); ++i)
    if (fold(text[i]) != lower_needle[i]) return false;
  return true;
}

// One pass that gives the same text as removing the first block and searching again from the start: the
// kept prefix holds no opener, so the next opener either straddles its last bytes and the rest, or lies
// wholly in the rest.
std::string strip_block(std::string_view text, std::string_view opener, std::string_view closer, bool folded) {
  if (opener.empty()) return std::string(text);
  std::string lowered;
  std::string op(opener);
  std::string cl(closer);
  std::string_view hay = text;
  if (folded) {
    lowered = ascii_lower(text);
    hay = lowered;
    op = ascii_lower(opener);
    cl = ascii_lower(closer);
  }
  const auto eq = [folded](char a, char b) { return (folded ? fold(a) : a) == b; };
  const std::size_t len = op.size();

  std::string out;
  std::size_t pos = 0;  // the rest of the text starts here
  for (;;) {
    std::optional<std::size_t> straddle;
    std::size_t opener_end = 0;
    const std::size_t tail = std::min(out.size(), len - 1);
    for (std::size_t s = out.size() - tail; s < out.size() && !straddle; ++s) {
      const std::size_t from_out = out.size() - s;
      const std::size_t from_rest = len - from_out;
      if (pos + from_rest > text.size()) continue;
      bool ok = true;
      for (std::size_t j = 0; ok && j < from_out; ++j) ok = eq(out[s + j], op[j]);
      for (std::size_t j = 0; ok && j < from_rest; ++j) ok = hay[pos + j] == op[from_out + j];
      if (ok) {
        straddle = s;
        opener_end = pos + from_rest;
      }
    }
    std::size_t found = std::string_view::npos;
    if (!straddle) {
      found = hay.find(op, pos);
      if (found == std::string_view::npos) break;
      opener_end = found + len;
    }
    const std::size_t close = hay.find(cl, opener_end);
    if (close == std::string_view::npos) break;
    if (straddle)
      out.resize(*straddle);
    else
      out.append(text.substr(pos, found - pos));
    pos = close + cl.size();
  }
  out.append(text.substr(pos));
  return out;
}


// The key of a candidate object opening at `brace`: "{", JSON white space, a quoted key, white space, ":".
std::optional<std::string_view> candidate_key(std::string_view text, std::size_t brace) {
  if (brace + 1 >= text.size()) return std::nullopt;
  std::size_t i = brace + 1;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t key_start = i + 1;
  const std::size_t key_end = text.find('"', key_start);
  if (key_end == std::string_view::npos) return std::nullopt;
  i = key_end + 1;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  return text.substr(key_start, key_end - key_start);
}

// Just past the "}" that closes the object opening at `brace`, or the end of the text.
std::size_t object_end(std::string_view text, std::size_t brace) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = brace; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

// Collects the text between the objects `is_envelope` accepts, each replaced by `replace` of its full text.
// Nothing when there is no envelope.
template <class IsEnvelope, class Replace>
std::optional<std::string> rewrite_envelopes(std::string_view text, IsEnvelope is_envelope, Replace replace) {
  std::string out;
  bool found = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    const auto key = candidate_key(text, i);
    if (!key || !is_envelope(*key)) {
      ++i;
      continue;
    }
    found = true;
    out.append(text.substr(copied, i - copied));
    const std::size_t end = object_end(text, i);
    replace(text.substr(i, end - i), out);
    copied = i = end;
  }
  if (!found) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

template <class IsRunChar>
std::string collapse_runs(std::string_view text, IsRunChar is_run) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (const char c : text) {
    if (is_run(c)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

bool starts_with_ascii_digit(std::string_view s) { return !s.empty() && s.front() >= '0' && s.front() <= '9'; }

// Whether `view` (start trimmed) opens a numbered reasoning step: digits, "." or ")", spaces or tabs, then
// "**" or a capital letter.
bool opens_numbered_step(std::string_view view) {
  std::size_t i = 0;
  while (i < view.size() && view[i] >= '0' && view[i] <= '9') ++i;
  if (i == 0 || i >= view.size()) return false;
  if (view[i] != '.' && view[i] != ')') return false;
  ++i;
  while (i < view.size() && (view[i] == ' ' || view[i] == '\t')) ++i;
  const std::string_view after = view.substr(i);
  return after.starts_with("**") || (!after.empty() && after.front() >= 'A' && after.front() <= 'Z');
}

bool is_skipped_step_line(std::string_view line) {
  if (line.starts_with("  ") || line.starts_with("\t")) return true;
  const std::string_view start = trim_start(line);
  return start.empty() || start.starts_with("- ") || start.starts_with("* ") || start.starts_with("> ");
}

// The view after a numbered step's first line and its bullet, blank, indented and quote lines.
std::string_view after_numbered_step(std::string_view view) {
  std::size_t nl = view.find('\n');
  if (nl == std::string_view::npos) return {};
  std::size_t line_start = nl + 1;
  while (line_start < view.size()) {
    const std::size_t end = view.find('\n', line_start);
    const std::string_view line =
        view.substr(line_start, end == std::string_view::npos ? std::string_view::npos : end - line_start);
    if (!is_skipped_step_line(line)) return view.substr(line_start);
    if (end == std::string_view::npos) return {};
    line_start = end + 1;
  }
  return {};
}

constexpr std::array<std::string_view, 3> kThinkingIntro{"here's a thinking process", "heres a thinking process",
                                                         "here is a thinking process"};
constexpr std::array<std::string_view, 5> kLabelIntro{"thinking process:", "reasoning:", "analysis:", "approach:",
                                                      "my thought process:"};
constexpr std::array<std::string_view, 13> kLetMeIntro{
    "let me think", "let me analyze", "let me break down", "let me approach", "let me consider",
    "i'll think",   "ill think",      "i'll analyze",      "ill analyze",     "i will think",
    "i will analyze", "first, let me", "first let me"};
constexpr std::array<std::string_view, 6> kFinalAnswer{"final answer:",      "now, here's the answer",
                                                       "now heres the answer", "here is the answer",
                                                       "here's the answer",  "heres the answer"};

}  // namespace

std::string strip_closed_block(std::string_view text, std::string_view opener, std::string_view closer) {
  return strip_block(text, opener, closer, false);
}

std::string strip_closed_block_ci(std::string_view text, std::string_view opener, std::string_view closer) {
  return strip_block(text, opener, closer, true);
}

std::string strip_raw_thinking(std::string_view answer) {
  if (answer.empty()) return {};
  std::string text = strip_closed_block_ci(answer, "<think>", "</think>");
  text = strip_closed_block_ci(text, "<thinking>", "</thinking>");
  text = strip_closed_block(text, "<|channel>thought", "<channel|>");
  text = strip_closed_block(text, "<|channel>", "<channel|>");
  text = strip_closed_block(text, "<|channel|>thought", "<|channel|>");
  text = strip_closed_block(text, "<|channel|>", "<|channel|>");

  constexpr std::array<std::string_view, 6> openers{"<|channel|>thought", "<|channel>thought", "<|channel|>",
                                                    "<|channel>",         "<think>",           "<thinking>"};
  constexpr std::array<std::string_view, 4> closers{"<|channel|>", "<channel|>", "</think>", "</thinking>"};
  for (const auto opener : openers) {
    const std::size_t at = text.find(opener);
    if (at == std::string::npos) continue;
    const std::string_view after = std::string_view(text).substr(at + opener.size());
    bool closed = false;
    for (const auto closer : closers) closed = closed || after.find(closer) != std::string_view::npos;
    if (!closed) text.resize(at);
  }

  text = strip_tool_image_envelope(text);
  return repair_image_text_envelope(text);
}

std::string strip_tool_image_envelope(std::string_view text) {
  if (text.empty()) return {};
  auto rewritten = rewrite_envelopes(
      text,
      [](std::string_view key) {
        const std::string k = ascii_lower(key);
        return k == "tool" || k == "image_url" || k == "arguments" || k == "name";
      },
      [](std::string_view, std::string&) {});
  if (!rewritten) return std::string(text);
  return std::string(trim(collapse_runs(*rewritten, is_json_space)));
}

std::string repair_image_text_envelope(std::string_view text) {
  auto rewritten = rewrite_envelopes(
      text, [](std::string_view key) { return key.size() == 5 && ascii_lower(key) == "image"; },
      [](std::string_view object, std::string& out) {
        const auto parsed = nlohmann::json::parse(object, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_object()) return;
        const auto it = parsed.find("text");
        if (it != parsed.end() && it->is_string()) out += it->get_ref<const std::string&>();
      });
  if (!rewritten) return std::string(text);
  return std::string(trim(collapse_runs(*rewritten, [](char c) { return c == ' ' || c == '\t'; })));
}

std::string strip_intro_line(std::string_view text, std::span<const std::string_view> needles) {
  bool hit = false;
  for (const auto needle : needles) {
    if (starts_with_folded(text, needle)) {
      hit = true;
      break;
    }
  }
  if (!hit) return std::string(text);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {};
  std::size_t from = nl + 1;
  while (from < text.size() && text[from] == '\n') ++from;
  return std::string(text.substr(from));
}

std::string strip_leak_preamble(std::string_view input) {
  std::string_view start = trim_start(input);
  for (;;) {
    if (starts_with_folded(start, "</think>"))
      start = trim_start(start.substr(8));
    else if (starts_with_folded(start, "<think>"))
      start = trim_start(start.substr(7));
    else
      break;
  }
  std::string text = strip_intro_line(start, kThinkingIntro);
  text = strip_intro_line(text, kLabelIntro);
  text = strip_intro_line(text, kLetMeIntro);

  for (;;) {
    const std::string_view view = trim_start(text);
    if (view.empty() || !starts_with_ascii_digit(view) || !opens_numbered_step(view)) break;
    const std::string_view next = after_numbered_step(view);
    if (next == std::string_view(text)) break;
    text = std::string(next);
  }

  text = strip_intro_line(text, kFinalAnswer);
  return std::string(trim_start(text));
}

}  // namespace quorva::image::anti_leak

/*
 * Turns the text llama-server wrote before it failed into a failure code and a sentence for the
 * user. The text is first cut into lines kept in two forms: phrase rules and line tests read the
 * form with quoted paths masked, while excerpts come from the form with shortened paths. by_phrase
 * decides the code; when it leaves the message empty, the excerpt functions fill it from one
 * chosen line. The functions keep no state between calls, so each works from its arguments alone.
 */
#include "llm/server/errors.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "diagnostics/text.hpp"
#include "llm/metadata/filename.hpp"

namespace quorva::llm::server::errors {
namespace {

using metadata::filename::ascii_lower;
namespace text = diagnostics::text;

bool has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool has_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  for (auto n : needles) {
    if (has(haystack, n)) return true;
  }
  return false;
}

constexpr std::string_view kMmprojOnly =
    "This is a vision companion file. It needs the base model to work \u2014 open the original repo and download "
    "the matching base GGUF too.";
constexpr std::string_view kQuantUnsupported =
    "Your engine version doesn't support this quantization. Try a different quant from the dropdown.";
constexpr std::string_view kNotGguf = "The file doesn't look like a valid GGUF model. Check the URL and try again.";
// Ends in a colon and a space because the callers append a reason to it.
constexpr std::string_view kUnreadableModelFile = "The model file could not be read: ";
constexpr std::string_view kCorruptDownload =
    "The file failed integrity check \u2014 it looks incomplete. Tap Retry to download it again.";
constexpr std::string_view kUnsupportedArch =
    "This model uses a newer architecture Quorva doesn't recognize yet. Update the app or try another model.";
constexpr std::string_view kModelTooLarge =
    "The engine ran out of memory while loading this model. Try a smaller quantization.";
constexpr std::string_view kNoOutput =
    "The engine produced no output before failing. Check About \u2192 Copy diagnostic and re-try; if it persists, "
    "report the dump.";

// Compared with the start of a lower-cased line, so an entry with a capital letter would not
// match. The space in "info " keeps a line that starts with "information" out.
constexpr std::array<std::string_view, 15> kNoisePrefixes = {
    "load_backend:", "llama_model_loader:", "llm_load_print_meta:", "llm_load_tensors:",
    "llama_new_context_with_model:", "print_info:", "system_info:", "build:", "main:", "warning:", "warn:",
    "info ", "ggml_cuda_init", "ggml_metal_init", "ggml_vulkan_init"};

// Searched for anywhere in a lower-cased line, so entries must be lower case too.
constexpr std::array<std::string_view, 15> kErrorWords = {
    "error", "failed", "fatal", "panic", "abort", "cannot ", "not supported", "unsupported", "not found",
    "unknown", "invalid", "missing", "truncated", "out of memory", "unable to"};

// Where a path the server quotes stands in the text that is tested.
constexpr std::string_view kMasked = "<path>";

// A line of the server's text, read twice: `judged` with every quoted path masked (what the tests read),
// `shown` with each path shortened to its file name (what the user reads). Both trimmed.
struct Line {
  std::string judged;
  std::string shown;
};

// `whole` is the text searched for in the server's output, `shown` is what stands in its place in
// the user's line.
struct Quoted {
  std::string whole;
  std::string shown;
};

// "/models/a.gguf" gives "a.gguf". A path that ends in a slash has no last name, so it is returned
// whole rather than as an empty text.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// The paths and the hint, longest first so that a path wins over its own file name. The server's text is read
// as lossy UTF-8, so each is matched in the same lossy form: a path whose bytes are not UTF-8 still matches.
std::vector<Quoted> quoted_of(std::string_view hint, Paths paths) {
  std::vector<Quoted> out;
  auto add = [&](std::string_view whole, std::string_view shown) {
    // An empty entry would match at every position in raw_lines without moving it forward, and
    // that loop would not end.
    if (whole.empty()) return;
    for (const auto& q : out)
      if (q.whole == whole) return;
    out.push_back({std::string(whole), std::string(shown)});
  };
  for (const auto& p : paths) {
    const std::string whole = text::lossy(p);
    add(whole, file_name_of(whole));
    add(file_name_of(whole), file_name_of(whole));
  }
  const std::string shown_hint = text::lossy(hint);
  add(shown_hint, shown_hint);
  // raw_lines takes the first entry that matches, so where one entry begins another ("m" and
  // "m.gguf") the longer one must be tried first.
  std::stable_sort(out.begin(), out.end(), [](const Quoted& a, const Quoted& b) { return a.whole.size() > b.whole.size(); });
  return out;
}

// Split at line feeds outside the quoted paths (a carriage return before one dropped); untrimmed, with an
// empty last line left out.
std::vector<Line> raw_lines(std::string_view t, const std::vector<Quoted>& quoted) {
  std::vector<Line> lines;
  Line current;
  auto end_line = [&] {
    // Both forms must end in the carriage return. When it is the last byte of a quoted path,
    // `judged` ends in the mask instead and the byte stays part of the name.
    if (current.judged.ends_with('\r') && current.shown.ends_with('\r')) {
      current.judged.pop_back();
      current.shown.pop_back();
    }
    lines.push_back(std::move(current));
    // The move leaves the strings in an unspecified state, so they are reset before the next line
    // is built.
    current = {};
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const Quoted* hit = nullptr;
    for (const auto& q : quoted) {
      // Tested before the line feed check, so a path that itself holds a line feed is swallowed
      // whole and does not split the line.
      if (t.substr(i).starts_with(q.whole)) {
        hit = &q;
        break;
      }
    }
    if (hit) {
      current.judged += kMasked;
      current.shown += hit->shown;
      i += hit->whole.size();
      continue;
    }
    const char c = t[i++];
    if (c == '\n') {
      end_line();
      continue;
    }
    current.judged.push_back(c);
    current.shown.push_back(c);
  }
  // A capture that stops without a line feed still yields its last line.
  if (!current.judged.empty()) end_line();
  return lines;
}

// The text as the phrase tests read it: every quoted path masked.
std::string masked_text(const std::vector<Line>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line feed keeps a single phrase from matching across two lines, such as "invalid" at the
    // end of one and "magic" at the start of the next.
    if (i) out.push_back('\n');
    out += lines[i].judged;
  }
  return out;
}

// The lines that may name a cause: trimmed, empty ones and the load's announcement left out; in order.
std::vector<Line> candidate_lines(std::vector<Line> lines) {
  std::vector<Line> out;
  for (auto& line : lines) {
    line.judged = std::string(text::trim(line.judged));
    line.shown = std::string(text::trim(line.shown));
    // The two forms can differ here: a path whose file name is blank trims to nothing in `shown`
    // while `judged` still holds the mask.
    if (line.shown.empty() || line.judged.empty() || is_load_announcement(line.judged)) continue;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Line> candidate_lines(std::string_view stderr_text, std::string_view hint, Paths paths) {
  return candidate_lines(raw_lines(stderr_text, quoted_of(hint, paths)));
}

// Prefers the first telling line, then the last line that is not noise, then the first line of
// all. The result points into `lines`, which must outlive it, and is null when the list is empty.
const Line* pick_line(const std::vector<Line>& lines) {
  for (const auto& line : lines) {
    if (is_telling_line(line.judged)) return &line;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!is_noise_line(it->judged)) return &*it;
  }
  if (!lines.empty()) return &lines.front();
  return nullptr;
}

// The catch-all's message from the chosen line.
std::string excerpt_message(const std::vector<Line>& lines) {
  const Line* line = pick_line(lines);
  const std::string_view excerpt = line ? text::first_chars(line->shown, 220) : std::string_view{};
  return excerpt.empty() ? std::string(kNoOutput) : "Engine: " + std::string(excerpt);
}

}  // namespace

// Expects a trimmed line: leading blanks would defeat the prefix test.
bool is_noise_line(std::string_view trimmed_line) {
  const std::string lower = ascii_lower(trimmed_line);
  for (auto prefix : kNoisePrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// Noise outranks error words: "warning: failed to open" holds "failed" but is not telling, because
// it starts with "warning:".
bool is_telling_line(std::string_view trimmed_line) {
  return !is_noise_line(trimmed_line) && has_any(ascii_lower(trimmed_line), kErrorWords);
}

bool is_load_announcement(std::string_view trimmed_line) {
  const std::string lower = ascii_lower(trimmed_line);
  constexpr std::string_view kLoading = "loading model";
  const auto at = lower.find(kLoading);
  if (at == std::string::npos) return false;
  // "srv  load_model: loading model '…'" and "main: loading model", never "… error loading model: …" nor
  // "loading model tensors".
  const std::string_view before = text::trim(std::string_view(lower).substr(0, at));
  // For "main: loading model", `before` is "main:" and passes. "error loading model" fails for
  // want of the colon, and "error: loading model" fails on the error word.
  if (!before.empty() && (!before.ends_with(':') || has_any(before, kErrorWords))) return false;
  const std::string_view rest = std::string_view(lower).substr(at + kLoading.size());
  // Accepts the bare phrase or a quoted path after it. Masking replaces the path but leaves the
  // quotes around it, so masked lines pass as well.
  return rest.empty() || rest.starts_with(" '");
}

namespace {

// The rules run from top to bottom and the first match wins, so moving one changes results: a text
// with both "truncated" and "out of memory" is reported as corrupt_download. An empty message
// tells the caller to supply its own.
StartFailure by_phrase(std::string_view masked, std::string_view hint) {
  const std::string t = ascii_lower(masked);
  const std::string h = ascii_lower(hint);
  auto result = [](std::string_view code, std::string_view message) {
    return StartFailure{std::string(code), std::string(message)};
  };

  // A model file name such as "mmproj-f16.gguf" settles the code whatever the text says. In the
  // text the bare word needs a second sign beside it.
  if (has(h, "mmproj-") || has(h, "mmproj.") || h.starts_with("mmproj") ||
      (has(t, "mmproj") && (has(t, "projector") || has(t, "no inference"))) ||
      has(t, "model has no inference tensors") || has(t, "no llama context")) {
    return result("mmproj_only", kMmprojOnly);
  }
  // The two parts of such a rule may stand on different lines of the text.
  if ((has(t, "tensor type") && (has(t, "not supported") || has(t, "unsupported"))) ||
      has(t, "unknown quantization") || has(t, "unknown ftype")) {
    return result("quant_unsupported", kQuantUnsupported);
  }
  if ((has(t, "magic") && has(t, "gguf")) || has(t, "not a gguf") || has(t, "invalid magic") ||
      has(t, "bad magic")) {
    return result("not_gguf", kNotGguf);
  }
  if (has(t, "expected at least") || has(t, "truncated") || has(t, "unexpected end of file") ||
      has(t, "premature end")) {
    return result("corrupt_download", kCorruptDownload);
  }
  // "unknown model architecture" needs its own test, because the word in the middle keeps "unknown
  // architecture" from matching it.
  if (has(t, "unknown architecture") || has(t, "unsupported architecture") ||
      has(t, "unknown model architecture")) {
    return result("unsupported_arch", kUnsupportedArch);
  }
  if (has(t, "out of memory") || has(t, "cannot allocate") || has(t, "not enough memory") ||
      has(t, "cuda error") || has(t, "vk_error_out_of_device_memory")) {
    return result("model_too_large", kModelTooLarge);
  }
  return result("model_load_failed", "");
}

}  // namespace

StartFailure classify_stderr(std::string_view stderr_text, std::string_view hint, Paths paths) {
  return by_phrase(masked_text(raw_lines(stderr_text, quoted_of(hint, paths))), hint);
}

StartFailure classify_stderr_with_excerpt(std::string_view stderr_text, std::string_view hint, Paths paths) {
  const auto lines = raw_lines(stderr_text, quoted_of(hint, paths));
  StartFailure failure = by_phrase(masked_text(lines), hint);
  // Candidates are built from a copy of the lines, and just when no phrase rule supplied a
  // message.
  if (failure.message.empty()) failure.message = excerpt_message(candidate_lines(lines));
  return failure;
}

// Needs a sign that fitting began and none of the three later signs. A text with
// "common_params_fit_impl" and "load_tensors:" gives false, since loading had already moved on.
bool looks_like_device_memory_probe_hang(std::string_view stderr_text, Paths paths) {
  const std::string t = ascii_lower(masked_text(raw_lines(stderr_text, quoted_of({}, paths))));
  return (has(t, "getting device memory data") || has(t, "common_params_fit_impl")) &&
         !has(t, "common_memory_breakdown_print") && !has(t, "load_tensors:") && !has(t, "successfully fit params");
}

std::string first_telling_line(std::string_view stderr_text, std::size_t max_chars, Paths paths) {
  for (const auto& line : candidate_lines(stderr_text, {}, paths)) {
    if (is_telling_line(line.judged)) return std::string(text::first_chars(line.shown, max_chars));
  }
  return {};
}

StartFailure classify_start_failure(std::string_view stderr_text, std::string_view model_file_name, Paths paths) {
  const auto lines = raw_lines(stderr_text, quoted_of(model_file_name, paths));
  const auto candidates = candidate_lines(lines);
  std::string telling;
  // Points into `candidates`, which must stay unchanged until the message is built.
  const Line* first_telling = nullptr;
  for (const auto& line : candidates) {
    if (!is_telling_line(line.judged)) continue;
    if (!first_telling) first_telling = &line;
    if (!telling.empty()) telling.push_back('\n');
    telling += line.judged;
  }
  // Once a telling line exists, words in noise lines such as "print_info:" can no longer trigger a
  // phrase rule. Without one, the whole masked text is judged, noise included.
  StartFailure failure = by_phrase(telling.empty() ? masked_text(lines) : telling, model_file_name);
  if (failure.message.empty()) failure.message = excerpt_message(candidates);
  // A file already on this computer came from no URL: say what the loader found wrong with it.
  if (failure.code == "not_gguf") {
    failure.message = std::string(kUnreadableModelFile) +
                      (first_telling ? std::string(text::first_chars(first_telling->shown, 220)) : "it is not a GGUF model.");
  }
  return failure;
}

// The full stop is added here, so a reason should come without one: "bad header" ends as "could
// not be read: bad header."
StartFailure unreadable_file(std::string_view reason) {
  std::string message(kUnreadableModelFile);
  message += reason.empty() ? std::string_view("it is not a GGUF model") : reason;
  message += '.';
  return {"not_gguf", std::move(message)};
}

// Compares whole codes. The last two entries do not come from the classifiers above; a new code in
// by_phrase must be added here to count as a load failure.
bool is_load_failure(std::string_view code) {
  static constexpr std::array<std::string_view, 9> kLoadFailures = {
      "mmproj_only",       "quant_unsupported", "not_gguf",
      "corrupt_download",  "unsupported_arch",  "model_too_large",
      "model_load_failed", "engine_failed_to_start", "llama_server_crashed_during_probe"};
  return std::find(kLoadFailures.begin(), kLoadFailures.end(), code) != kLoadFailures.end();
}

// Gives the same code and sentence as the phrase rule for truncated files.
StartFailure cut_short_file() { return {"corrupt_download", std::string(kCorruptDownload)}; }

}  // namespace quorva::llm::server::errors

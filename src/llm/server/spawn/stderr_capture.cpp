/*
 * Collects a child's standard error as size-limited UTF-8 text and hands it over once, with a
 * short excerpt. The command's output callback and the handle share one mutex-guarded state, so
 * chunks can arrive while another thread takes a snapshot. Draining closes that state, and later
 * chunks are discarded.
 */
#include "llm/server/spawn/stderr_capture.hpp"

#include <mutex>

#include "diagnostics/text.hpp"

namespace quorva::llm::server::spawn::stderr_capture {

namespace text = diagnostics::text;

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of an unfinished (so far well-formed) UTF-8 sequence at the end of `bytes`, or 0.
std::size_t unfinished_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // A UTF-8 character has at most 4 bytes, so an unfinished one has its lead byte among the last
  // 3.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;
    std::size_t need = 0;
    if ((lead & 0xE0) == 0xC0) need = 2;
    else if ((lead & 0xF0) == 0xE0) need = 3;
    else if ((lead & 0xF8) == 0xF0) need = 4;
    // For a text ending in E2 82, the lead is 2 back and needs 3 bytes, so 2 are held over. For C3
    // A9 the need of 2 is met and the result is 0.
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

struct StderrHandle::State {
  mutable std::mutex m;
  std::string text;
  std::string pending;  // the start of a character whose other bytes have not arrived yet
  bool closed = false;
  std::vector<std::string> paths;

  State() { text.reserve(kCapBytes); }

  void feed(std::string_view chunk) {
    std::lock_guard lk(m);
    if (closed) return;
    // Bytes held over from the last chunk go in front, so a character split between two reads is
    // decoded whole.
    std::string bytes = std::move(pending);
    pending.clear();
    bytes.append(chunk);
    const std::size_t tail = unfinished_tail(bytes);
    pending.assign(bytes, bytes.size() - tail, tail);
    // g++ 12 cannot see that tail <= size and warns of a huge fill; the call only shrinks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    bytes.resize(bytes.size() - tail);
#pragma GCC diagnostic pop
    append_capped(text, text::lossy(bytes));
  }

  std::string close() {
    std::lock_guard lk(m);
    // No more bytes will come, so an unfinished character is converted as it is. A second call
    // adds nothing and returns the same text.
    if (!closed && !pending.empty()) append_capped(text, text::lossy(pending));
    closed = true;
    pending.clear();
    return text;
  }
};

void append_capped(std::string& t, std::string_view chunk) {
  t.append(chunk);
  if (t.size() <= kCapBytes) return;
  std::size_t drop = 0;
  // Drops whole lines from the front, oldest first. With a limit of 100 and lines of 40, 30 and 50
  // bytes, removing the first leaves 80.
  while (t.size() - drop > kCapBytes) {
    const auto lf = t.find('\n', drop);
    if (lf == std::string::npos) break;
    drop = lf + 1;
  }
  t.erase(0, drop);
  if (t.size() > kCapBytes) {
    // Reached when no line break is left to cut at: about a quarter goes from the front, stepping
    // back so the cut does not split a character.
    std::size_t cut = t.size() / 4;
    while (cut > 0 && is_continuation(t[cut])) --cut;
    t.erase(0, cut);
  }
}

std::string excerpt_of(std::string_view full) {
  while (!full.empty()) {
    const auto lf = full.find('\n');
    std::string_view line = full.substr(0, lf);
    full = lf == std::string_view::npos ? std::string_view{} : full.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // The first line that is not blank wins: "\r\n  error: x\n" gives "error: x".
    if (!line.empty()) return std::string(text::first_chars(line, kExcerptChars));
  }
  return {};
}

std::string StderrHandle::snapshot() const {
  if (!state_) return {};
  std::lock_guard lk(state_->m);
  return state_->text;
}

StderrHandle attach(runtime::process::Command& command, std::vector<std::string> paths) {
  auto state = std::make_shared<StderrHandle::State>();
  state->paths = std::move(paths);
  command.stderr_output =
      runtime::process::Output::chunks([state](std::string_view chunk) { state->feed(chunk); });
  return StderrHandle(std::move(state));
}

Drained drain_excerpt_and_full(StderrHandle&& handle) {
  // Taking the state empties the handle, so draining it again returns an empty result.
  auto state = std::move(handle.state_);
  if (!state) return {};
  Drained out;
  out.full = state->close();
  out.excerpt = excerpt_of(out.full);
  out.paths = std::move(state->paths);
  return out;
}

}  // namespace quorva::llm::server::spawn::stderr_capture

/*
 * Turns a runner's output lines into progress records and holds the file, prompt and environment
 * helpers used around such a child process. pipe_generation_progress gives each line to the
 * OutputTail first, then parse_generation_progress_line strips escapes, lowers the case and tries
 * loading words, the bar, step words and saving words in that order. Sampling records that carry a
 * step get an ETA from EtaTracker before they are offered to the channel. A companion lookup goes
 * from resolve_companion through find_aux_model to find_aux_model_in, ending at the first match.
 * OutputTail is the state shared between streams and has its own lock.
 */
#include "image/runner_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "diagnostics/log.hpp"
#include "image/asset_path.hpp"
#include "image/format.hpp"
#include "runtime/blocking.hpp"
#include "llm/metadata/filename.hpp"
#include "storage/json.hpp"

namespace quorva::image::runner_io {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunnerTarget = "image.runner";

constexpr std::array<std::string_view, 2> kVaeNeedles{"ae", "vae"};
constexpr std::array<std::string_view, 2> kClipNeedles{"clip_l", "clip-l"};
constexpr std::array<std::string_view, 2> kT5Needles{"t5xxl", "t5-xxl"};
// Lower case and without the dot, because is_aux_candidate compares them with the lowered
// extension after cutting its dot.
constexpr std::array<std::string_view, 4> kAuxExtensions{"bin", "ckpt", "gguf", "safetensors"};

bool contains_any(std::string_view lower, std::span<const std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return lower.find(n) != std::string_view::npos; });
}

// The error-code overload keeps an unreadable entry from throwing; it is just not a candidate.
// Names that are not valid UTF-8 are refused too. The size test drops a missing extension and a
// lone ".", and so guarantees that substr(1) leaves at least one character.
bool is_aux_candidate(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return false;
  const auto name = entry.path().filename().string();
  const auto ext = entry.path().extension().string();
  if (!storage::json::is_valid_utf8(name) || ext.size() < 2) return false;
  const auto lower = format::ascii_lower(std::string_view(ext).substr(1));
  return std::ranges::find(kAuxExtensions, lower) != kAuxExtensions.end();
}

// equivalent compares the files behind the paths, so a link to the excluded file counts as that
// file. It fails when a path cannot be resolved, and then the plain path comparison decides.
bool same_file(const fs::path& a, const std::optional<fs::path>& b) {
  if (!b) return false;
  std::error_code ec;
  if (fs::equivalent(a, *b, ec) && !ec) return true;
  return a == *b;
}

std::string needles_text(std::span<const std::string_view> needles) {
  std::string out;
  for (auto n : needles) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

// Expects digits only; the callers cut the slice that way. The limit is checked after each digit,
// so a long run stops before the 64-bit value can wrap: 4294967295 passes, 4294967296 gives none.
// An empty slice gives none, which is how callers notice a missing number.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps a step onto 5 to 95, between the fixed 5 of loading and 95 of saving: step 10 of 20 gives
// 900 / 20 = 45, so 50. total must not be 0; parse_generation_progress_line returns early for
// that.
std::uint8_t sampling_percent(std::uint32_t n, std::uint32_t total) {
  // Widened before multiplying, since a 32-bit product would wrap for n above 47,721,858.
  const std::uint64_t scaled = std::min<std::uint64_t>(std::uint64_t{n} * 90, std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint8_t>(5 + std::min<std::uint64_t>(90, scaled / total));
}

// Says that sampling is under way when the line gives no usable step; step and percent stay
// absent, so no ETA is computed for it either.
state::ImageGenerationProgress sampling_without_step(std::uint32_t total) {
  return {"sampling", std::nullopt, total, std::nullopt, std::nullopt};
}

// A step beyond the total is reported as the total: 25 of 20 becomes step 20 at 95 percent.
state::ImageGenerationProgress sampling_step(std::uint32_t n, std::uint32_t total) {
  return {"sampling", std::min(n, total), total, std::nullopt, sampling_percent(n, total)};
}

// The runner's progress bar: "|" cells "|", then "N/M", then a speed ending in "it/s" or "s/it". The bar is
// drawn for tensor loading and VAE tiles too; the caller tells them apart by M.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_bar(std::string_view lower) {
  // Traced on "|====>    | 5/20 - 1.50it/s": the two "|" are found, the space is skipped, 5 is
  // read up to the "/", then 20, and the ending is checked. The text between M and the speed is
  // not looked at.
  const auto open = lower.find('|');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = lower.find('|', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = lower.substr(close + 1);
  auto skip_space = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skip_space();
  std::size_t i = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  const auto n = parse_u32(rest.substr(0, i));
  if (!n || i >= rest.size() || rest[i] != '/') return std::nullopt;
  rest.remove_prefix(i + 1);
  i = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  const auto m = parse_u32(rest.substr(0, i));
  if (!m) return std::nullopt;
  rest.remove_prefix(i);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // The speed ending tells a bar from other text with two "|" and a fraction, such as a table row
  // "| a | 5/20".
  if (!rest.ends_with("it/s") && !rest.ends_with("s/it")) return std::nullopt;
  return std::pair{*n, *m};
}

}  // namespace

std::string new_output_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::random::fill(bytes)) {
    // The generator does not fail in practice; a time-derived id still names a fresh file.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Spreads the 64-bit time lowest byte first and repeats it in the second half, so the id keeps
    // its 32 digits.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(now >> ((i % 8) * 8));
  }
  return crypto::hex::encode(bytes);
}

// The spans point at constants of static lifetime, so callers may keep them. A value outside the
// enum gives an empty span, which matches no file.
std::span<const std::string_view> needles_of(Companion companion) {
  switch (companion) {
    case Companion::vae: return kVaeNeedles;
    case Companion::clip_l: return kClipNeedles;
    case Companion::t5xxl: return kT5Needles;
  }
  return {};
}

std::string_view installed_file_name(Companion companion) {
  switch (companion) {
    case Companion::vae: return "ae.safetensors";
    case Companion::clip_l: return "clip_l.safetensors";
    case Companion::t5xxl: return "t5xxl_fp8_e4m3fn.safetensors";
  }
  return {};
}

// Candidates are gathered first and then tried in two passes, so the preferred name wins even when
// a file with a needle sorts before it. The preferred name must match exactly, case included,
// while needles are compared with the lowered name. A directory that cannot be opened counts as
// one without a match.
std::optional<fs::path> find_aux_model_in(const fs::path& dir, std::span<const std::string_view> needles,
                                          std::string_view preferred_name, const std::optional<fs::path>& exclude) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> candidates;
  // Advanced with the error code, as ++ would throw. An error midway ends the walk, and the files
  // gathered so far are still considered.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_aux_candidate(*it) && !same_file(it->path(), exclude)) candidates.push_back(*it);
  }
  // Directory order is unspecified; sorting makes the choice the same on each call for the same
  // files.
  std::ranges::sort(candidates, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  auto found = [&](const fs::path& p) {
    log::debug(kRunnerTarget, "find_aux_model resolved companion on disk", {{"needles", needles_text(needles)}});
    return p;
  };
  if (!preferred_name.empty()) {
    for (const auto& e : candidates)
      if (e.path().filename() == preferred_name) return found(e.path());
  }
  for (const auto& e : candidates) {
    const auto lower = format::ascii_lower(e.path().filename().string());
    if (contains_any(lower, needles)) return found(e.path());
  }
  log::debug(kRunnerTarget, "find_aux_model: no matching companion on disk",
             {{"needles", needles_text(needles)}, {"dir", dir.string()}});
  return std::nullopt;
}

std::optional<fs::path> find_aux_model(const config::DownloadPaths& paths, Companion companion,
                                       const std::optional<fs::path>& exclude) {
  return find_aux_model_in(asset_path::image_models_dir(paths), needles_of(companion), installed_file_name(companion),
                           exclude);
}

// An id that does not resolve is not an error: the search runs as if none had been given.
// `exclude` applies to that search, not to a file named by id.
std::optional<fs::path> resolve_companion(const config::DownloadPaths& paths, Companion companion,
                                          const std::optional<std::string>& id,
                                          const std::optional<fs::path>& exclude) {
  if (id) {
    if (auto p = asset_path::resolve_asset_path(asset_path::image_models_dir(paths), asset_path::kModelExtensions,
                                                *id))
      return p;
  }
  return find_aux_model(paths, companion, exclude);
}

bool looks_like_oom(std::string_view text) {
  // Entries must be lower case, because the text is lowered before the search and a capital here
  // could never match. The same holds for the tables of the next two functions.
  static constexpr std::array<std::string_view, 9> kNeedles{
      "alloc params backend buffer failed", "too less memory",  "out of memory",
      "cudamalloc failed",                  "cudamemcpy failed", "vkallocatememory",
      "failed to allocate",                 "preallocation size is too large",
      "cannot allocate vulkan buffer"};
  return contains_any(format::ascii_lower(text), kNeedles);
}

bool looks_like_gpu_busy(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kNeedles{
      "vk_error_device_lost",          "failed to create vulkan device",     "no suitable devices found",
      "cuda initialization failure",   "cuda driver version is insufficient", "mtldevice not found"};
  return contains_any(format::ascii_lower(text), kNeedles);
}

// The table mixes macro names with pieces of an assertion's own message, such as its expression or
// source file; one hit is enough.
bool looks_like_runner_assert(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNeedles{"ggml_assert", "ggml_abort", "it != tokens.end()",
                                                            "conditioner.hpp", "assertion failed"};
  return contains_any(format::ascii_lower(text), kNeedles);
}

namespace {
// The first "<lora:" + [^:>]+ + ":" + [^>]+ + ">" at or after `from`: its start and end.
std::optional<std::pair<std::size_t, std::size_t>> find_lora_tag(std::string_view text, std::size_t from) {
  constexpr std::string_view kOpen = "<lora:";
  // A malformed opening does not end the search; it resumes one character further on, so "<lora:a>
  // <lora:b:1>" still yields the second tag.
  for (std::size_t open = text.find(kOpen, from); open != std::string_view::npos; open = text.find(kOpen, open + 1)) {
    std::size_t pos = open + kOpen.size();
    const std::size_t name_start = pos;
    while (pos < text.size() && text[pos] != ':' && text[pos] != '>') ++pos;
    // The name must be non-empty and end at ":", not at ">" or the end of the text.
    if (pos == name_start || pos >= text.size() || text[pos] != ':') continue;
    const std::size_t weight_start = ++pos;
    while (pos < text.size() && text[pos] != '>') ++pos;
    // An empty weight or a missing ">" is no tag. The weight itself may hold ":", so
    // "<lora:a:b:1>" is one tag with the weight "b:1".
    if (pos == weight_start || pos >= text.size()) continue;
    return std::pair{open, pos + 1};
  }
  return std::nullopt;
}
}  // namespace

std::string strip_lora_tags(std::string_view prompt) {
  std::string text(prompt);
  // Removing one tag may join its neighbours into a new one: strip until none is left.
  while (auto tag = find_lora_tag(text, 0)) {
    std::string next;
    std::size_t pos = 0;
    // One pass copies the text between tags and skips the tags. In "<lo<lora:a:1>ra:b:1>" it
    // removes the inner tag and leaves "<lora:b:1>", which the next pass removes. Each pass
    // shortens the text, so the outer loop ends.
    for (auto t = tag; t; t = find_lora_tag(text, pos)) {
      next.append(text, pos, t->first - pos);
      pos = t->second;
    }
    next.append(text, pos);
    text = std::move(next);
  }
  return text;
}

void prepend_path_env(runtime::process::Command& command, std::string_view name, const fs::path& dir) {
  // A relative directory would put "" or "." on the search path: the child's working directory.
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist; if it fails or yields nothing,
  // the absolute path is used with its links unresolved.
  fs::path absolute = fs::weakly_canonical(dir, ec);
  if (ec || absolute.empty()) absolute = fs::absolute(dir, ec);
  std::string text = llm::metadata::filename::lossy_utf8(absolute.string());
  // getenv needs a terminated string, which a string_view does not promise. An empty value is
  // treated like an unset one, since a trailing ":" would add an empty entry to the search path.
  const char* current = std::getenv(std::string(name).c_str());
  // g++ 12 false positive: "literal" + std::string&& inlines basic_string::_M_replace's memcpy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  if (current != nullptr && *current != '\0') text += ":" + std::string(current);
#pragma GCC diagnostic pop
  // An entry already set for the child is overwritten, not extended; the rest of the value comes
  // from this process's environment. Replacing it in place avoids a second entry with the same
  // key.
  for (auto& [key, value] : command.env) {
    if (key == name) {
      value = std::move(text);
      return;
    }
  }
  command.env.emplace_back(std::string(name), std::move(text));
}

// For "\x1b[32mok" the scan stops at "m", the loop steps past it, and "ok" remains. A sequence cut
// off by the end of the line takes the rest of the line with it.
std::string strip_ansi(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !(line[j] >= '@' && line[j] <= '~')) ++j;
      i = j;  // the final byte (or the end)
    } else {
      ++i;  // a two-byte sequence
    }
  }
  return out;
}

// The order of the tests matters. Loading words come first, so a loading line that also draws a
// bar is not taken for sampling. Stages are told by substrings of the lowered line, and a line
// that fits none gives no record.
std::optional<state::ImageGenerationProgress> parse_generation_progress_line(std::string_view line,
                                                                            std::uint32_t expected_total) {
  // Also protects the division in sampling_percent.
  if (expected_total == 0) return std::nullopt;
  const std::string lower = format::ascii_lower(strip_ansi(line));
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };

  if (has("load") || has("init")) return state::ImageGenerationProgress{"loading", std::nullopt, expected_total,
                                                                        std::nullopt, std::uint8_t{5}};
  if (auto bar = parse_bar(lower)) {
    // A bar with another M counts something else, such as tiles: 3/9 in a run of 20 steps gives no
    // record and is not tried against the words below.
    if (bar->second != expected_total) return std::nullopt;
    return sampling_step(bar->first, expected_total);
  }
  if (has("sample") || has("denois") || has("step")) {
    const std::string_view s = lower;
    for (std::size_t pos = 0; pos < s.size(); ++pos) {
      // Starts only at the first digit of a run; otherwise "120/20" could be read as "20/20".
      if (!is_digit(s[pos]) || (pos > 0 && is_digit(s[pos - 1]))) continue;
      std::size_t end = pos;
      while (end < s.size() && is_digit(s[end])) ++end;
      if (end >= s.size() || s[end] != '/') continue;
      std::size_t m_end = end + 1;
      while (m_end < s.size() && is_digit(s[m_end])) ++m_end;
      const auto n = parse_u32(s.substr(pos, end - pos));
      const auto m = parse_u32(s.substr(end + 1, m_end - end - 1));
      if (!n || !m) return sampling_without_step(expected_total);
      // Pairs with another total are passed over: in "batch 1/4 step 3/20" with 20 expected, 1/4
      // is skipped and 3/20 gives 5 + 270 / 20 = 18 percent.
      if (*m == expected_total) return sampling_step(*n, expected_total);
    }
    return sampling_without_step(expected_total);
  }
  if (has("save") || has("write"))
    return state::ImageGenerationProgress{"saving", expected_total, expected_total, std::nullopt, std::uint8_t{95}};
  return std::nullopt;
}

// Going from step 4 to 6 in 3 seconds adds a sample of 1.5; with that alone and a total of 20, the
// answer is 14 * 1.5 = 21 seconds. The first call has no interval yet and returns none. A step
// that does not advance adds no sample but becomes the new reference, so a counter that starts
// over is measured from there.
std::optional<float> EtaTracker::observe_step(std::uint32_t step, std::uint32_t total, Clock::time_point now) {
  if (last_at_ && last_step_ && step > *last_step_) {
    const double seconds = std::chrono::duration<double>(now - *last_at_).count();
    const auto per_step = static_cast<float>(seconds / static_cast<double>(step - *last_step_));
    // Needs a window of at least 1, since the pop requires a stored sample.
    if (samples_.size() >= window_) samples_.pop_front();
    samples_.push_back(per_step);
  }
  last_at_ = now;
  last_step_ = step;
  if (samples_.empty()) return std::nullopt;
  const float mean = std::accumulate(samples_.begin(), samples_.end(), 0.0F) / static_cast<float>(samples_.size());
  // Guards the unsigned subtraction, which would wrap for a step beyond the total.
  const std::uint32_t left = step > total ? 0 : total - step;
  return static_cast<float>(left) * mean;
}

// Stores its own copy, as the view may not outlive the call. Trimming follows the append, so the
// limit holds whenever the lock is free.
void OutputTail::push(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  while (lines_.size() > limit_) lines_.pop_front();
}

// Returns a copy made under the lock, so the caller can read it while a pump still pushes.
std::vector<std::string> OutputTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string OutputTail::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

runtime::process::Output pipe_generation_progress(std::shared_ptr<OutputTail> tail, ProgressSender progress,
                                                  std::uint32_t expected_total) {
  // The launcher calls one stream's callback one line at a time, so the tracker needs no lock.
  auto tracker = std::make_shared<EtaTracker>();
  return runtime::process::Output::lines(
      [tail = std::move(tail), progress = std::move(progress), tracker, expected_total](std::string_view line) {
        // Pushed before parsing, so lines that carry no progress reach the tail too.
        tail->push(line);
        auto record = parse_generation_progress_line(line, expected_total);
        if (!record) return;
        if (record->stage == "sampling" && record->step) record->eta_seconds = tracker->observe_step(*record->step, expected_total);
        (void)progress.try_send(std::move(*record));
      });
}

// The order is overwrite, sync, unlink. A failed overwrite returns Io before the unlink and leaves
// the file in place.
std::expected<void, ImageBackendError> secure_delete_file_blocking(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const bool regular = S_ISREG(st.st_mode);
  if (regular) {
    // O_NOFOLLOW: a link swapped in after the lstat is refused, never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat opened {};
      // Device and inode must match the lstat result; if another file took the path in between,
      // nothing is written to it and the call fails.
      const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
      bool failed = !same || ::lseek(fd, 0, SEEK_SET) != 0;
      static constexpr std::size_t kChunk = 65536;
      std::vector<char> zeros(kChunk, 0);
      auto remaining = static_cast<std::uint64_t>(st.st_size);
      while (!failed && remaining != 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining));
        std::size_t written = 0;
        // write may take fewer bytes than asked, so the chunk is finished in rounds; an
        // interrupted call is repeated.
        while (written < chunk) {
          const ssize_t n = ::write(fd, zeros.data() + written, chunk - written);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            failed = true;
            break;
          }
          written += static_cast<std::size_t>(n);
        }
        remaining -= failed ? 0 : chunk;
      }
      // Synced before the unlink, because the system may discard unwritten pages of a removed file
      // and the zeros would then never reach the disk.
      if (!failed) (void)::fsync(fd);
      ::close(fd);
      if (failed) return std::unexpected(ImageBackendError::Kind::Io);
    }
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(ImageBackendError::Kind::Io);
  return {};
}

// Takes the path by value: it lives in the coroutine's frame, so the lambda's reference stays
// valid while the blocking call is awaited.
boost::asio::awaitable<std::expected<void, ImageBackendError>> secure_delete_file(fs::path path) {
  co_return co_await runtime::blocking([&] { return secure_delete_file_blocking(path); });
}

}  // namespace quorva::image::runner_io

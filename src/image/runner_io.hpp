#pragma once
// What the image runners (sd-cli, sd-server) need around their processes: output ids, the Flux companion
// files on disk, the progress grammar of their output with an ETA, the output pumps, the error-text
// classifiers, the library search path of a child, and the wiping of private files.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "image/image_backend_error.hpp"
#include "image/state/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/process.hpp"

namespace quorva::image::runner_io {

inline constexpr std::size_t kTailLines = 200;
inline constexpr std::size_t kEtaWindow = 8;

// 32 lower-case hex digits from 16 random bytes; names <app data>/image/outputs/<id>.png.
std::string new_output_id();

// The three Flux companions, with the file names their installer gives them and the name fragments that
// find a file put there by hand.
enum class Companion : std::uint8_t { vae, clip_l, t5xxl };
std::span<const std::string_view> needles_of(Companion companion);
std::string_view installed_file_name(Companion companion);

// A model file (regular, links followed, extension bin/ckpt/gguf/safetensors in any case) in `dir`:
// `preferred_name` when it is there, else the first file, by name, whose lower-cased name holds a needle
// (needles in order). `exclude` (the selected model's own file) is never taken.
std::optional<std::filesystem::path> find_aux_model_in(const std::filesystem::path& dir,
                                                       std::span<const std::string_view> needles,
                                                       std::string_view preferred_name = {},
                                                       const std::optional<std::filesystem::path>& exclude = {});
// The same for one companion in the image models directory of `paths`.
std::optional<std::filesystem::path> find_aux_model(const config::DownloadPaths& paths, Companion companion,
                                                    const std::optional<std::filesystem::path>& exclude = {});
// The request's companion id resolved in the image models directory, else the search above.
std::optional<std::filesystem::path> resolve_companion(const config::DownloadPaths& paths, Companion companion,
                                                       const std::optional<std::string>& id,
                                                       const std::optional<std::filesystem::path>& exclude = {});

bool looks_like_oom(std::string_view text);
bool looks_like_gpu_busy(std::string_view text);
bool looks_like_runner_assert(std::string_view text);

// The prompt without any "<lora:name:weight>" tag (the runner's own pattern: a name without ":" or ">", ":",
// a weight without ">"), removed until none is left, so that a prompt from outside never loads a file by
// name; the kept LoRAs are appended after this.
std::string strip_lora_tags(std::string_view prompt);

// Sets `name` in the child's environment to the program directory's canonical path, ":" and this process's
// value (the directory alone when that is unset or empty).
void prepend_path_env(runtime::process::Command& command, std::string_view name, const std::filesystem::path& dir);

// ESC sequences removed (CSI up to its final byte, two-byte ones whole).
std::string strip_ansi(std::string_view line);

// One output line (its line end already removed) as progress, for a generation of `expected_total` steps.
std::optional<state::ImageGenerationProgress> parse_generation_progress_line(std::string_view line,
                                                                            std::uint32_t expected_total);

class EtaTracker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EtaTracker(std::size_t window = kEtaWindow) : window_(window) {}
  // Seconds left after `step` of `total`, from the mean seconds per step of the last `window` intervals.
  std::optional<float> observe_step(std::uint32_t step, std::uint32_t total, Clock::time_point now = Clock::now());

 private:
  std::size_t window_;
  std::deque<float> samples_;
  std::optional<std::uint32_t> last_step_;
  std::optional<Clock::time_point> last_at_;
};

// The newest output lines of one child, shared by its two pumps and read after it ends.
class OutputTail {
 public:
  explicit OutputTail(std::size_t limit = kTailLines) : limit_(limit) {}
  void push(std::string_view line);
  std::vector<std::string> lines() const;
  // The lines joined with "\n".
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::deque<std::string> lines_;
};

using ProgressSender = runtime::ChannelSender<state::ImageGenerationProgress>;

// An output pump for one stream of a child, as the launcher's line callback (lines end at "\n" and "\r"):
// each line goes to the tail, and its progress, with the ETA of sampling steps, is offered to the channel.
// A full or closed channel drops the record, so the child's pipe is always drained.
runtime::process::Output pipe_generation_progress(std::shared_ptr<OutputTail> tail, ProgressSender progress,
                                                  std::uint32_t expected_total);

// Overwrites a private file with zeros, syncs it and removes it, on the blocking pool. A missing path is
// success; a link is removed, never written through; anything but a regular file is only removed.
boost::asio::awaitable<std::expected<void, ImageBackendError>> secure_delete_file(std::filesystem::path path);
// The same, blocking the calling thread.
std::expected<void, ImageBackendError> secure_delete_file_blocking(const std::filesystem::path& path);

}  // namespace quorva::image::runner_io

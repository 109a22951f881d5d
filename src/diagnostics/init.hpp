#pragma once
// Starting the event log: standard error plus the daily file "diagnostics.log.YYYY-MM-DD" in the logs
// directory, the filter from SPDLOG_LEVEL, and spdlog's default logger routed into the same events.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "diagnostics/log.hpp"
#include "diagnostics/log_output.hpp"

namespace quorva::diagnostics {

struct InitOptions {
  std::filesystem::path logs_dir;  // empty: config::logs_dir()
  log::Clock clock;                // empty: the system clock
  std::size_t queue_capacity = log_output::kQueueCapacity;
  log_output::FileLimits limits;
};

// Owns the file writer. Dropping it writes what is queued, stops the writer and leaves standard error as
// the only output; start-up keeps it for the life of the process.
class LogGuard {
 public:
  LogGuard(LogGuard&& other) noexcept;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // False when the daily file could not be opened and only standard error is written.
  bool file_enabled() const { return file_ != nullptr; }
  // Blocks until every line logged before the call is in the file.
  void flush() const;
  std::uint64_t dropped_lines() const;

 private:
  friend std::optional<LogGuard> init(InitOptions options);
  LogGuard(std::shared_ptr<log_output::DailyFileOutput> file, bool restore_clock);
  void release();

  std::shared_ptr<log_output::DailyFileOutput> file_;
  bool active_ = false;
  bool restore_clock_ = false;
};

// Starts logging; nothing when it is already started (no event and no marker line then). A daily file that
// cannot be opened does not stop the program: events go to standard error only, which says so once.
std::optional<LogGuard> init();
std::optional<LogGuard> init(InitOptions options);

}  // namespace quorva::diagnostics

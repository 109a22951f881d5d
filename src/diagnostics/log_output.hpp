#pragma once
// The two outputs of the event log: standard error (synchronous, coloured unless NO_COLOR) and the daily
// file "diagnostics.log.YYYY-MM-DD" (UTC date of the event), written by a thread of its own behind a
// bounded queue that drops the new line when full.
//
// The files are bounded, since anyone who reaches a port can make the program log: past `day_bytes` of a
// day's file its INFO, DEBUG and TRACE lines are left out (one WARN line says so) while warnings and errors
// still go in; the next day's file starts afresh. When the file of a day is opened (at start and at the
// change of day), dated files older than `kKeepDays`, then the oldest beyond `total_bytes` in all, are
// removed; never the current day's. Other files of the folder (crash and start-up records, the engine log)
// are not touched. Standard error has no limit: it is not kept by the program, and whoever keeps it
// (a terminal, the session's journal) bounds it.
//
// Line layout, both outputs:
//   2026-03-01T08:05:09.123456Z  INFO message name=value name=value
// Control characters in the message and the values are escaped, so outside text cannot forge lines.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "diagnostics/log.hpp"

namespace quorva::diagnostics::log_output {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::string_view kFilePrefix = "diagnostics.log";
inline constexpr std::uint64_t kDayLimitBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kTotalLimitBytes = 200ull * 1024 * 1024;
// A dated file this many days older than the current day stays; an older one goes.
inline constexpr int kKeepDays = 14;

struct FileLimits {
  std::uint64_t day_bytes = kDayLimitBytes;      // of one day's file, before lines below WARN are left out
  std::uint64_t total_bytes = kTotalLimitBytes;  // of all dated files together, the current day's included
};

struct Removed {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Removes the dated files "<prefix>.YYYY-MM-DD" in `dir` older than `kKeepDays` before `today`, then, oldest
// first, those that take the dated files past `limits.total_bytes`. The file of `today` stays whatever its
// size; names that are not exactly a prefix and a valid date, and anything but regular files, are left
// alone. Failures are ignored (the file is counted as not removed).
Removed remove_old_files(const std::filesystem::path& dir, std::string_view prefix, std::chrono::sys_days today,
                         const FileLimits& limits);

// "2026-03-01T08:05:09.123456Z".
void append_timestamp(std::string& out, TimePoint time);
// The level in five characters, right-aligned: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_level(log::Level level);
// The message and the fields as name=value, escaped.
std::string render_body(const log::Record& record);
// The whole uncoloured line, ending in a line feed.
std::string format_line(const log::Record& record);
// "YYYY-MM-DD" of the UTC day of `time`.
std::string utc_date(TimePoint time);

// True unless NO_COLOR is set to a non-empty value.
bool colour_wanted();

// Standard error through spdlog's colour sink; never drops a line.
class StderrOutput final : public log::Sink {
 public:
  explicit StderrOutput(bool colour);
  ~StderrOutput() override;
  void write(const log::Record& record) override;
  void write_body(const log::Record& record, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<StderrOutput> make_stderr_output(bool colour);

struct DailyFileOptions {
  std::filesystem::path dir;
  std::string prefix = std::string(kFilePrefix);
  std::size_t capacity = kQueueCapacity;
  FileLimits limits;
};

class DailyFileSink;

// The file output. Its writer thread runs from `open` until `stop` (or destruction).
class DailyFileOutput final : public log::Sink {
 public:
  // Opens the file of the UTC day of `now` at once and removes old files; the error text says why the file
  // cannot be opened.
  static std::expected<std::shared_ptr<DailyFileOutput>, std::string> open(DailyFileOptions options, TimePoint now);
  ~DailyFileOutput() override;
  DailyFileOutput(const DailyFileOutput&) = delete;
  DailyFileOutput& operator=(const DailyFileOutput&) = delete;

  void write(const log::Record& record) override;
  // Queues one line; false when the queue is full (the line is dropped) or the writer has stopped.
  bool push(TimePoint time, log::Level level, std::string body);
  // Blocks until every line queued before the call is written and flushed (or the writer stops).
  void flush();
  // Writes what is queued, then ends the writer thread. Later lines are dropped.
  void stop();
  std::uint64_t dropped() const;

  // Tests: holds the writer before it takes the next lines, so the queue can be filled.
  void suspend();
  void resume();

 private:
  struct Line {
    TimePoint time;
    log::Level level;
    std::string body;
  };

  DailyFileOutput(DailyFileOptions options, std::unique_ptr<DailyFileSink> sink);
  void run();

  const std::size_t capacity_;
  std::unique_ptr<DailyFileSink> sink_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Line> queue_;
  std::uint64_t accepted_ = 0;  // lines queued so far
  std::uint64_t flushed_ = 0;   // of those, lines on disk
  std::uint64_t dropped_ = 0;
  bool suspended_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// Standard error plus, when present, the file: the body is rendered once for both.
class StandardOutputs final : public log::Sink {
 public:
  StandardOutputs(std::shared_ptr<StderrOutput> stderr_output, std::shared_ptr<DailyFileOutput> file);
  void write(const log::Record& record) override;

 private:
  std::shared_ptr<StderrOutput> stderr_;
  std::shared_ptr<DailyFileOutput> file_;
};

}  // namespace quorva::diagnostics::log_output

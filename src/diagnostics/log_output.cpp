/*
 * Renders log records as escaped text lines and delivers them to standard error and to one file
 * per UTC day. The logging thread renders the body and writes standard error itself; the file's
 * copy goes through a queue to one writer thread, which alone drives the file sink while it runs.
 * The sink chooses the file by the event's own time, and on a change of day it writes out its
 * buffer, opens the new file and tidies old ones. Queue, counters and flags are shared under one
 * mutex; buffer, descriptor and day state belong to the sink.
 */
#include "diagnostics/log_output.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include "diagnostics/text.hpp"
#include "storage/own_file.hpp"

namespace quorva::diagnostics::log_output {
namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::trace: return spdlog::level::trace;
    case log::Level::debug: return spdlog::level::debug;
    case log::Level::info: return spdlog::level::info;
    case log::Level::warn: return spdlog::level::warn;
    case log::Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::string_view padded_spdlog_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// Floor, not truncation, so a moment before 1970 falls in the day it belongs to: one microsecond
// before the epoch is day -1, not 0.
std::int64_t utc_day(TimePoint time) {
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes "YYYY-MM-DD" into p (10 characters).
void write_date(char* p, std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  if (year < 0) year = 0;
  p[0] = static_cast<char>('0' + year / 1000 % 10);
  p[1] = static_cast<char>('0' + year / 100 % 10);
  put2(p + 2, static_cast<unsigned>(year % 100));
  p[4] = '-';
  put2(p + 5, static_cast<unsigned>(ymd.month()));
  p[7] = '-';
  put2(p + 8, static_cast<unsigned>(ymd.day()));
}

// Writes the 27-character time stamp into p.
void write_timestamp(char* p, TimePoint time) {
  // Splitting at the floored day keeps the remainder at zero or more, even before 1970, as the
  // unsigned arithmetic below requires.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time - day).count();
  write_date(p, day);
  p[10] = 'T';
  // Example: 08:05:09 is 29109 seconds; 29109 / 3600 = 8, 29109 / 60 % 60 = 5 and 29109 % 60 = 9.
  const auto secs = static_cast<unsigned>(micros / 1'000'000);
  put2(p + 11, secs / 3600);
  p[13] = ':';
  put2(p + 14, secs / 60 % 60);
  p[16] = ':';
  put2(p + 17, secs % 60);
  p[19] = '.';
  auto frac = static_cast<unsigned>(micros % 1'000'000);
  // Filled from the last digit back, so leading zeros stay: 42 microseconds becomes "000042".
  for (int i = 25; i >= 20; --i) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  p[26] = 'Z';
}

constexpr std::size_t kTimestampSize = 27;

// The line layout as a spdlog formatter; the payload is the already rendered body. The colour range covers
// the level.
class LineFormatter final : public spdlog::formatter {
 public:
  // Must stay in step with format_line, which builds the same layout without spdlog.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    char stamp[kTimestampSize];
    write_timestamp(stamp, msg.time);
    dest.append(stamp, stamp + kTimestampSize);
    dest.push_back(' ');
    const auto level = padded_spdlog_level(msg.level);
    // Byte offsets into dest: the colour sink puts its escape codes around this range, while the
    // file sink ignores it.
    msg.color_range_start = dest.size();
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The day of a name "<prefix>.YYYY-MM-DD" with a valid date; nothing for any other name.
std::optional<std::chrono::sys_days> dated_name(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kDateSize = 10;
  if (name.size() != prefix.size() + 1 + kDateSize || !name.starts_with(prefix) || name[prefix.size()] != '.')
    return std::nullopt;
  const std::string_view date = name.substr(prefix.size() + 1);
  for (std::size_t i = 0; i < kDateSize; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return std::nullopt;
  }
  auto number = [&](std::size_t from, std::size_t count) {
    unsigned v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = v * 10 + static_cast<unsigned>(date[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(number(0, 4))},
                                        std::chrono::month{number(5, 2)}, std::chrono::day{number(8, 2)}};
  // Digits and dashes alone are not enough: 2026-02-30 passes the loop above but is no calendar
  // day.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Writes straight to the descriptor, since the writer thread calls this and logging from there
// would feed the queue it is emptying. A short write continues with the rest, EINTR is retried,
// and another failure gives up silently.
void say_on_stderr(const std::string& text) {
  std::string line = "quorva diagnostics: " + text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void append_timestamp(std::string& out, TimePoint time) {
  char stamp[kTimestampSize];
  write_timestamp(stamp, time);
  out.append(stamp, kTimestampSize);
}

std::string_view padded_level(log::Level level) { return padded_spdlog_level(to_spdlog(level)); }

std::string render_body(const log::Record& record) {
  std::string body;
  std::size_t size = record.message.size();
  // A lower bound for the reserve, where 2 covers the space and the '='. Message "started" with
  // port=80 takes 7 + 4 + 2 + 2 = 15 characters; escapes can make the body longer.
  for (const auto& [name, value] : record.fields) size += name.size() + value.size() + 2;
  body.reserve(size);
  text::append_escaped(body, record.message);
  for (const auto& [name, value] : record.fields) {
    if (!body.empty()) body += ' ';
    text::append_escaped(body, name);
    body += '=';
    text::append_escaped(body, value);
  }
  return body;
}

std::string format_line(const log::Record& record) {
  std::string line;
  append_timestamp(line, record.time);
  line += ' ';
  line += padded_level(record.level);
  line += ' ';
  line += render_body(record);
  line += '\n';
  return line;
}

std::string utc_date(TimePoint time) {
  char date[10];
  write_date(date, std::chrono::floor<std::chrono::days>(time));
  return std::string(date, sizeof date);
}

Removed remove_old_files(const std::filesystem::path& dir, std::string_view prefix, std::chrono::sys_days today,
                         const FileLimits& limits) {
  namespace fs = std::filesystem;
  struct Dated {
    std::chrono::sys_days day;
    fs::path path;
    std::uint64_t size;
  };
  std::vector<Dated> candidates;
  std::uint64_t total = 0;
  Removed removed;
  try {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto day = dated_name(it->path().filename().native(), prefix);
      if (!day) continue;
      std::error_code entry_ec;
      // Not through a link: only our own files go.
      if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
      const auto size = it->file_size(entry_ec);
      if (entry_ec) continue;
      // The file of today counts towards the total but never becomes a candidate, so it can push
      // older files out without being removed itself.
      total += size;
      if (*day != today) candidates.push_back({*day, it->path(), size});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Dated& a, const Dated& b) { return a.day < b.day; });
    auto remove = [&](const Dated& file) {
      std::error_code remove_ec;
      // A file that could not be removed stays in the total, so the size pass goes on to the next
      // oldest.
      if (!fs::remove(file.path, remove_ec)) return;
      ++removed.files;
      removed.bytes += file.size;
      total -= file.size;
    };
    std::vector<Dated> kept;
    for (const auto& file : candidates) {
      // An age of exactly kKeepDays is still kept: when today is 20 March, 6 March is 14 days old
      // and stays, 5 March goes.
      if (today - file.day > std::chrono::days(kKeepDays)) remove(file);
      else kept.push_back(file);
    }
    // Example with a limit of 200 MiB: today's 50 and older files of 90 and 80 make 220; removing
    // the older 90 leaves 130 and the loop stops.
    for (const auto& file : kept) {
      if (total <= limits.total_bytes) break;
      remove(file);
    }
  } catch (...) {
    // Tidying is best effort; the log goes on without it.
  }
  return removed;
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

// ---- standard error ----

struct StderrOutput::Impl {
  std::shared_ptr<spdlog::sinks::ansicolor_stderr_sink_mt> sink;
};

StderrOutput::StderrOutput(bool colour) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto& s = *impl_->sink;
  s.set_formatter(std::make_unique<LineFormatter>());
  s.set_color(spdlog::level::trace, s.magenta);
  s.set_color(spdlog::level::debug, s.blue);
  s.set_color(spdlog::level::info, s.green);
  s.set_color(spdlog::level::warn, s.yellow);
  s.set_color(spdlog::level::err, s.red);
}

StderrOutput::~StderrOutput() = default;

void StderrOutput::write(const log::Record& record) { write_body(record, render_body(record)); }

// The text comes from `body`; the record supplies only time, level and target, and LineFormatter
// does not print the target.
void StderrOutput::write_body(const log::Record& record, std::string_view body) {
  try {
    const spdlog::details::log_msg msg(record.time, spdlog::source_loc{}, record.target, to_spdlog(record.level),
                                       body);
    impl_->sink->log(msg);
  } catch (...) {
    // Standard error has nowhere to report its own failure.
  }
}

std::shared_ptr<StderrOutput> make_stderr_output(bool colour) { return std::make_shared<StderrOutput>(colour); }

// ---- the daily file ----

// Used only by the writer thread, hence no lock. Lines are gathered in a buffer and written with write(2)
// when it fills and when the queue runs empty.
class DailyFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  DailyFileSink(std::filesystem::path dir, std::string prefix, FileLimits limits)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), limits_(limits) {
    set_formatter(std::make_unique<LineFormatter>());
  }
  ~DailyFileSink() override {
    write_out();
    close_file();
  }

  // Runs on the opening thread before the writer exists, so the missing lock does not matter.
  // Unlike at a later change of day, a failure goes back to the caller.
  std::expected<void, std::string> open_day_of(TimePoint time) {
    day_ = utc_day(time);
    if (auto opened = open_file(time); !opened) {
      failed_day_ = day_;
      return opened;
    }
    tidy(time);
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto day = utc_day(msg.time);
    // The event's time decides, not the clock at writing: a line stamped 23:59:59 and handled
    // after midnight still goes to the old day's file, even if that means switching back to it.
    if (day != day_) {
      // The buffered lines belong to the old file, so they go out before it is closed. day_ is set
      // before open_file, which builds the file name from it.
      write_out();
      close_file();
      day_ = day;
      // Opening is tried once per change of day; after a failure fd_ is negative and add drops
      // lines until the next change. failed_day_ keeps lines that swing between two days around
      // midnight from repeating the complaint about the day that failed last.
      if (auto opened = open_file(msg.time); !opened && failed_day_ != day) {
        failed_day_ = day;
        say_on_stderr(opened.error() + "; its lines are dropped");
      }
      tidy(msg.time);
    }
    add(msg);
  }

  void flush_() override { write_out(); }

 private:
  // A line below WARN that would take the day's file past its limit is left out; the first one left out
  // puts the notice in its place.
  void add(const spdlog::details::log_msg& msg) {
    if (fd_ < 0) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // The count includes bytes still buffered. With 100 bytes left, a 150-byte INFO line is
    // replaced by the notice, later INFO lines that do not fit are skipped, and a WARN line is
    // still added.
    if (msg.level < spdlog::level::warn && day_bytes_ + line.size() > limits_.day_bytes) {
      if (limited_) return;
      limited_ = true;
      const std::string notice = "daily diagnostics file reached its size limit; lines below WARN are left out "
                                 "until the next day limit_bytes=" + std::to_string(limits_.day_bytes);
      line.clear();
      formatter_->format(spdlog::details::log_msg(msg.time, spdlog::source_loc{}, "", spdlog::level::warn, notice),
                         line);
    }
    buffer_.append(line.data(), line.size());
    day_bytes_ += line.size();
    if (buffer_.size() >= kWriteChunk) write_out();
  }

  // Called after open_file, so the summary lands in the new file; as an INFO line it falls under
  // the day limit too. With no file open the removal still happens, but add drops the summary.
  void tidy(TimePoint time) {
    const auto removed = remove_old_files(dir_, prefix_, std::chrono::floor<std::chrono::days>(time), limits_);
    if (removed.files == 0) return;
    const std::string body = "old diagnostics files removed files=" + std::to_string(removed.files) +
                             " bytes=" + std::to_string(removed.bytes);
    add(spdlog::details::log_msg(time, spdlog::source_loc{}, "", spdlog::level::info, body));
  }

  std::expected<void, std::string> open_file(TimePoint time) {
    path_ = dir_ / (prefix_ + "." + utc_date(TimePoint(std::chrono::days(day_))));
    std::error_code ec;
    // The error is not looked at here: without the folder the open below fails and is reported.
    std::filesystem::create_directories(dir_, ec);
    // A link planted at the day's name is removed, never written through.
    storage::own_file::Opened opened = storage::own_file::open_append(path_, 0666);
    fd_ = opened.release();
    if (fd_ < 0) {
      return std::unexpected("cannot open " + path_.string() + ": " + opened.why());
    }
    write_failed_ = false;
    // A second start on the same day continues the day's count.
    day_bytes_ = opened.size();
    limited_ = false;
    if (opened.removed_link()) {
      const std::string said = "a link stood at the diagnostics file's path; removed, a new file started path=" +
                               path_.string();
      say_on_stderr(said);
      add(spdlog::details::log_msg(time, spdlog::source_loc{}, "", spdlog::level::warn, said));
    }
    return {};
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Empties the buffer whatever happens: after a failed write, or with no file open, the unwritten
  // rest is lost, so the buffer cannot grow without bound. The failure is reported once per opened
  // file, and the next call tries the file again.
  void write_out() {
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (fd_ >= 0 && left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!write_failed_) say_on_stderr("writing " + path_.string() + " failed: " + std::strerror(errno));
        write_failed_ = true;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  std::filesystem::path dir_;
  std::string prefix_;
  FileLimits limits_;
  std::filesystem::path path_;
  std::int64_t day_ = 0;
  std::int64_t failed_day_ = INT64_MIN;
  int fd_ = -1;
  bool write_failed_ = false;
  std::uint64_t day_bytes_ = 0;  // in the day's file, with what is still buffered
  bool limited_ = false;         // the notice is in the day's file
  std::string buffer_;
};

std::expected<std::shared_ptr<DailyFileOutput>, std::string> DailyFileOutput::open(DailyFileOptions options,
                                                                                  TimePoint now) {
  try {
    auto sink = std::make_unique<DailyFileSink>(options.dir, options.prefix, options.limits);
    if (auto opened = sink->open_day_of(now); !opened) return std::unexpected(opened.error());
    // The private constructor rules out make_shared. It starts the writer thread, which can throw;
    // the catch below turns that into error text.
    return std::shared_ptr<DailyFileOutput>(new DailyFileOutput(std::move(options), std::move(sink)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the log writer: ") + e.what());
  }
}

DailyFileOutput::DailyFileOutput(DailyFileOptions options, std::unique_ptr<DailyFileSink> sink)
    : capacity_(options.capacity), sink_(std::move(sink)) {
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "quorva-log");
}

DailyFileOutput::~DailyFileOutput() { stop(); }

// Rendering happens on the logging thread before push takes the mutex, so the lock is held only to
// queue finished text.
void DailyFileOutput::write(const log::Record& record) { push(record.time, record.level, render_body(record)); }

bool DailyFileOutput::push(TimePoint time, log::Level level, std::string body) {
  {
    std::lock_guard lock(mutex_);
    // The logging thread is refused rather than made to wait. A batch the writer has already taken
    // no longer counts, so up to capacity_ further lines fit while it is being written.
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Line{time, level, std::move(body)});
    // Counted under the same lock as the queueing, so flush() can use it as the number of the last
    // line it must wait for.
    ++accepted_;
  }
  wake_.notify_one();
  return true;
}

void DailyFileOutput::run() {
  std::deque<Line> batch;
  std::uint64_t taken = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // stopping_ outranks suspended_, so a held writer still empties the queue and ends.
      wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !suspended_); });
      if (queue_.empty()) break;  // stopping with nothing left
      batch.swap(queue_);
      taken += batch.size();
    }
    for (const auto& line : batch) {
      try {
        sink_->log(spdlog::details::log_msg(line.time, spdlog::source_loc{}, "", to_spdlog(line.level), line.body));
      } catch (...) {
        // A line that cannot be written is lost; the writer goes on.
      }
    }
    batch.clear();
    bool empty;
    {
      std::lock_guard lock(mutex_);
      empty = queue_.empty();
    }
    // Flushing only when nothing waits lets busy periods fill whole chunks. flushed_ moves only
    // here and at the end, so under a steady stream flush() may wait past its own target.
    if (empty) {
      try {
        sink_->flush();
      } catch (...) {
      }
      std::lock_guard lock(mutex_);
      // Uses `taken` because lines queued since the check above are not written yet: with 5 taken
      // and a sixth just queued, flushed_ becomes 5.
      flushed_ = taken;
      idle_.notify_all();
    }
  }
  try {
    sink_->flush();
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  flushed_ = taken;
  stopped_ = true;
  idle_.notify_all();
}

// While the writer is suspended with lines in the queue, this blocks until resume() or stop().
void DailyFileOutput::flush() {
  std::unique_lock lock(mutex_);
  const auto target = accepted_;
  idle_.wait(lock, [&] { return flushed_ >= target || stopped_; });
}

void DailyFileOutput::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Moving the handle out under the lock leaves one caller to join; a second stop(), or the
    // destructor after it, finds an empty handle and returns without waiting.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

std::uint64_t DailyFileOutput::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DailyFileOutput::suspend() {
  std::lock_guard lock(mutex_);
  suspended_ = true;
}

void DailyFileOutput::resume() {
  {
    std::lock_guard lock(mutex_);
    suspended_ = false;
  }
  // Pushes made during the suspension woke the writer in vain, so it needs a new signal to look at
  // the queue again.
  wake_.notify_all();
}

// ---- both ----

StandardOutputs::StandardOutputs(std::shared_ptr<StderrOutput> stderr_output, std::shared_ptr<DailyFileOutput> file)
    : stderr_(std::move(stderr_output)), file_(std::move(file)) {}

void StandardOutputs::write(const log::Record& record) {
  std::string body = render_body(record);
  // Standard error goes first because it only views the body, which the push to the file then
  // moves away.
  if (stderr_) stderr_->write_body(record, body);
  if (file_) file_->push(record.time, record.level, std::move(body));
}

}  // namespace quorva::diagnostics::log_output

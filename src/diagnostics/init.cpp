/*
 * Starts and stops the event log for the process. init claims a started flag, opens the daily
 * file, sets the filter, installs the combined output and then redirects spdlog into it. The
 * LogGuard it returns shares the file output with the installed sink, and releasing the guard
 * undoes the sink, the file and an injected clock before the flag is cleared. While one guard is
 * active a further init returns nothing, and after its release logging can be started again.
 */
#include "diagnostics/init.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "diagnostics/startup_marker.hpp"

namespace quorva::diagnostics {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::diagnostics";

std::atomic<bool> g_started{false};

// Code that logs through spdlog's default logger joins the same filter and outputs.
class SpdlogBridge final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // Runs without a lock of its own (null_mutex), relying on the locking inside log::emit. The
  // views into msg need to last just for this call, since emit copies them into its record.
  // Critical has no level of its own here and falls to error.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    log::Level level;
    switch (msg.level) {
      case spdlog::level::trace: level = log::Level::trace; break;
      case spdlog::level::debug: level = log::Level::debug; break;
      case spdlog::level::info: level = log::Level::info; break;
      case spdlog::level::warn: level = log::Level::warn; break;
      case spdlog::level::off: return;
      default: level = log::Level::error; break;
    }
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    log::emit(level, target.empty() ? std::string_view("spdlog") : target,
              std::string_view(msg.payload.data(), msg.payload.size()), {});
  }
  void flush_() override {}
};

void route_spdlog() {
  try {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<SpdlogBridge>());
    // Lets everything through, so that the log filter alone decides what is kept.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  } catch (...) {
    // spdlog's own logger keeps writing to standard error.
  }
}

}  // namespace

LogGuard::LogGuard(std::shared_ptr<log_output::DailyFileOutput> file, bool restore_clock)
    : file_(std::move(file)), active_(true), restore_clock_(restore_clock) {}

// Clears the source's active flag; otherwise its destructor would take down the sink that the new
// guard now answers for.
LogGuard::LogGuard(LogGuard&& other) noexcept
    : file_(std::move(other.file_)), active_(other.active_), restore_clock_(other.restore_clock_) {
  other.active_ = false;
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    active_ = other.active_;
    restore_clock_ = other.restore_clock_;
    other.active_ = false;
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

// The sink is replaced before the file stops, so new events already go to standard error. Inactive
// guards return at once, which makes moved-from and repeated releases harmless. The started flag
// is cleared last, so a new init cannot begin while the old one is being taken apart.
void LogGuard::release() {
  if (!active_) return;
  active_ = false;
  log::set_sink(nullptr);
  if (file_) file_->stop();
  file_.reset();
  if (restore_clock_) log::set_clock(nullptr);
  g_started.store(false);
}

void LogGuard::flush() const {
  if (file_) file_->flush();
}

std::uint64_t LogGuard::dropped_lines() const { return file_ ? file_->dropped() : 0; }

std::optional<LogGuard> init() { return init(InitOptions{}); }

std::optional<LogGuard> init(InitOptions options) {
  if (g_started.exchange(true)) return std::nullopt;

  std::filesystem::path dir = options.logs_dir.empty() ? config::logs_dir() : options.logs_dir;
  // Noted before the clock is moved away below, because release later needs to know whether to
  // restore the system clock.
  const bool injected_clock = static_cast<bool>(options.clock);
  const auto now = injected_clock ? options.clock() : std::chrono::system_clock::now();
  if (injected_clock) log::set_clock(std::move(options.clock));

  auto file = log_output::DailyFileOutput::open(
      {dir, std::string(log_output::kFilePrefix), options.queue_capacity, options.limits}, now);

  const char* filter = std::getenv("SPDLOG_LEVEL");
  // Replaces a filter set earlier. A malformed value falls back to info inside set_filter.
  log::set_filter(filter != nullptr ? filter : "info");

  auto stderr_output = log_output::make_stderr_output(log_output::colour_wanted());
  std::shared_ptr<log_output::DailyFileOutput> file_output = file ? *file : nullptr;
  log::set_sink(std::make_shared<log_output::StandardOutputs>(std::move(stderr_output), file_output));
  route_spdlog();

  if (file_output) {
    log::info(kTarget, "diagnostics file logger ready", {{"path", dir}});
  } else {
    log::warn(kTarget, "diagnostics file logger unavailable; logging to standard error only",
              {{"path", dir}, {"error", file.error()}});
  }
  write_startup_marker(dir, "log subscriber installed");
  return LogGuard(std::move(file_output), injected_clock);
}

}  // namespace quorva::diagnostics

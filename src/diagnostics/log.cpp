/*
 * Filters events and hands them to one sink and an optional capture hook. Public functions reach a
 * single shared Logger through configured, which applies SPDLOG_LEVEL once before first use. An
 * event first meets a lock-free threshold, then the directive list under a shared lock, where the
 * sink, hook and time are also taken. The record is built and delivered after the lock is
 * released. Setters take the lock exclusively, so an event sees either the old or the new settings
 * in its second check.
 */
#include "diagnostics/log.hpp"
#include "diagnostics/log_fields.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "diagnostics/log_output.hpp"

namespace quorva::diagnostics::log {
namespace {

// Thresholds: the levels 0..4, and 5 for "off".
constexpr std::uint8_t kOff = 5;

struct Directive {
  std::string prefix;  // empty: the default level
  std::uint8_t threshold;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers text but not word, so word must be given in lower case.
bool equals_lower(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) { return lower(a) == b; });
}

std::optional<std::uint8_t> parse_threshold(std::string_view text) {
  if (equals_lower(text, "trace")) return static_cast<std::uint8_t>(Level::trace);
  if (equals_lower(text, "debug")) return static_cast<std::uint8_t>(Level::debug);
  if (equals_lower(text, "info")) return static_cast<std::uint8_t>(Level::info);
  if (equals_lower(text, "warn") || equals_lower(text, "warning")) return static_cast<std::uint8_t>(Level::warn);
  if (equals_lower(text, "error") || equals_lower(text, "err") || equals_lower(text, "critical"))
    return static_cast<std::uint8_t>(Level::error);
  if (equals_lower(text, "off")) return kOff;
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view item) {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

// Parses a comma-separated list of "level" and "prefix=level" items; one bad item rejects the
// whole text. With "warn,net=debug,net.http=off" the result is net.http at 5, net at 1 and the
// default at 3. Among repeated default levels the last one counts, but among equal prefixes the
// first does, because the sort is stable and matching stops at the first hit.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  std::optional<std::uint8_t> base;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim_spaces(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Stray commas, as in "info,,", are tolerated.
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto t = parse_threshold(item);
      if (!t) return std::nullopt;
      base = *t;
    } else {
      auto prefix = trim_spaces(item.substr(0, eq));
      auto t = parse_threshold(trim_spaces(item.substr(eq + 1)));
      if (!t || prefix.empty()) return std::nullopt;
      out.push_back({std::string(prefix), *t});
    }
  }
  // Longest prefix first, so the most specific directive wins.
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  // Added after sorting because the empty prefix matches every target and would hide whatever
  // followed it.
  out.push_back({"", base.value_or(static_cast<std::uint8_t>(Level::info))});
  return out;
}

struct Logger {
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", static_cast<std::uint8_t>(Level::info)}};
  std::shared_ptr<Sink> sink = log_output::make_stderr_output(log_output::colour_wanted());
  std::shared_ptr<const CaptureHook> hook;
  std::shared_ptr<const Clock> clock;
  // Lets most filtered-out events return without taking the lock.
  std::atomic<std::uint8_t> most_verbose{static_cast<std::uint8_t>(Level::info)};
};

Logger& logger() {
  // The function-local static also makes the first construction safe when several threads log at
  // once.
  static Logger* instance = new Logger();  // never destroyed: usable during static destruction
  return *instance;
}

// The caller holds the exclusive lock. The lowest threshold becomes the quick check: thresholds 5,
// 1 and 3 give 1, so trace events return early while debug events go on to the list. If everything
// is off it stays 5, above any level.
void apply(Logger& l, std::vector<Directive> directives) {
  std::uint8_t most = kOff;
  for (const auto& d : directives) most = std::min(most, d.threshold);
  l.directives = std::move(directives);
  l.most_verbose.store(most, std::memory_order_relaxed);
}

std::once_flag env_once;

// Going through here before each change means the environment cannot later overwrite a filter set
// by code. An unset, empty or malformed variable leaves the initial info level.
Logger& configured() {
  Logger& l = logger();
  std::call_once(env_once, [&] {
    if (const char* env = std::getenv("SPDLOG_LEVEL"); env != nullptr && *env != '\0') {
      if (auto d = parse_directives(env)) {
        std::unique_lock lock(l.mutex);
        apply(l, std::move(*d));
      }
    }
  });
  return l;
}

// Needs the lock held, shared or exclusive. Prefixes are compared as plain text, so "net" also
// matches "network".
bool passes(const Logger& l, Level level, std::string_view target) {
  const auto value = static_cast<std::uint8_t>(level);
  for (const auto& d : l.directives) {
    if (d.prefix.empty() || target.starts_with(d.prefix)) return value >= d.threshold;
  }
  return value >= static_cast<std::uint8_t>(Level::info);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

// Returns an owned string even for a borrowed view, so a record does not depend on the caller's
// buffers.
std::string FieldValue::render() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      value_);
}

void set_sink(std::shared_ptr<Sink> sink) {
  Logger& l = configured();
  // A null sink means standard error, so the logger keeps an output. It is made before locking to
  // keep the locked part short.
  if (!sink) sink = log_output::make_stderr_output(log_output::colour_wanted());
  std::unique_lock lock(l.mutex);
  l.sink.swap(sink);
  // The old sink is released outside the lock: its destructor may wait for a writer thread.
  lock.unlock();
}

void set_capture_hook(CaptureHook hook) {
  Logger& l = configured();
  auto shared = hook ? std::make_shared<const CaptureHook>(std::move(hook)) : nullptr;
  std::unique_lock lock(l.mutex);
  l.hook = std::move(shared);
}

void set_clock(Clock clock) {
  Logger& l = configured();
  auto shared = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  std::unique_lock lock(l.mutex);
  l.clock = std::move(shared);
}

bool set_filter(std::string_view directives) {
  Logger& l = configured();
  auto parsed = parse_directives(directives);
  std::unique_lock lock(l.mutex);
  // A malformed filter does not keep the previous one: the level goes back to info for all targets
  // and the caller gets false.
  if (!parsed) {
    apply(l, {{"", static_cast<std::uint8_t>(Level::info)}});
    return false;
  }
  apply(l, std::move(*parsed));
  return true;
}

bool enabled(Level level, std::string_view target) {
  Logger& l = configured();
  // A relaxed read is enough for a shortcut: around a filter change an event may be judged by the
  // old threshold, but passing here still leads to the full check.
  if (static_cast<std::uint8_t>(level) < l.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(l.mutex);
  return passes(l, level, target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  emit_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Logger& l = configured();
  if (static_cast<std::uint8_t>(level) < l.most_verbose.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const CaptureHook> hook;
  std::chrono::system_clock::time_point now;
  {
    std::shared_lock lock(l.mutex);
    if (!passes(l, level, target)) return;
    // Shared copies keep the sink and hook alive if another thread replaces them during delivery.
    sink = l.sink;
    hook = l.hook;
    // An injected clock runs under the shared lock, so it must not call the setters, which need
    // the lock exclusively.
    now = l.clock ? (*l.clock)() : std::chrono::system_clock::now();
  }
  Record record{now, level, std::string(target), std::string(message), {}};
  record.fields.reserve(fields.size());
  for (const auto& f : fields) record.fields.emplace_back(std::string(f.name), f.value.render());
  // Without the lock held, a slow sink does not block setters, and a hook may itself change the
  // log settings.
  if (sink) sink->write(record);
  if (hook) (*hook)(record);
}

}  // namespace quorva::diagnostics::log

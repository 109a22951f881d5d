#pragma once
// Structured logging: log::info(target, message, {{"field", value}, ...}).
// Targets are fixed module paths ("quorva_desktop_lib::state") or short dotted names ("image.runner").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorva::diagnostics::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

std::string_view level_name(Level level);

// A field value is captured without formatting; it is rendered only when the event passes the filter.
class FieldValue {
 public:
  FieldValue(std::string_view v) : value_(v) {}
  FieldValue(const char* v) : value_(std::string_view(v)) {}
  FieldValue(const std::string& v) : value_(std::string_view(v)) {}
  FieldValue(std::string&& v) : value_(std::move(v)) {}
  FieldValue(const std::filesystem::path& v) : value_(v.string()) {}
  FieldValue(bool v) : value_(v) {}
  FieldValue(double v) : value_(v) {}
  FieldValue(float v) : value_(static_cast<double>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FieldValue(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FieldValue(T v) : value_(static_cast<std::uint64_t>(v)) {}

  std::string render() const;

 private:
  std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool> value_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

using Fields = std::initializer_list<Field>;

// One event after filtering, with its fields rendered as text.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Where events go. The default output writes one line per event to standard error; `diagnostics::init`
// adds the daily file. A sink is called from every logging thread at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Replaces the outputs (nullptr restores the standard-error output). Safe while other threads log; an event
// already under way may still reach the old sink.
void set_sink(std::shared_ptr<Sink> sink);

// The time source of event stamps; tests inject one to cross midnight. nullptr restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

// Tests: every event that passes the filter is also handed to the hook (nullptr removes it).
using CaptureHook = std::function<void(const Record&)>;
void set_capture_hook(CaptureHook hook);

// The filter: "info" by default, or directives such as "info,quorva_desktop_lib::network=debug" (a bare
// level, and target-prefix=level where the longest matching prefix wins; levels trace, debug, info, warn,
// error and off, in any letter case, with spdlog's spellings "warning", "err" and "critical").
// Returns false and sets "info" when the text does not parse.
bool set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, Fields fields);

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::error, target, message, fields);
}

}  // namespace quorva::diagnostics::log

namespace quorva {
namespace log = diagnostics::log;
}

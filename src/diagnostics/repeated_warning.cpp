/*
 * Thins out a recurring warning: the first with a given cause is logged at once, while repeats of
 * that cause are counted and logged again only when `every_` has passed since the last line. One
 * cause is outstanding at a time, and a different one replaces it and its counts. Clearing logs
 * the cause with its total, or nothing when no warning is outstanding.
 */
#include "diagnostics/repeated_warning.hpp"

#include <utility>
#include <vector>

#include "diagnostics/log_fields.hpp"

namespace quorva::diagnostics {

void RepeatedWarning::occurred(std::string_view target, std::string_view cause, std::string_view message,
                               log::Fields fields, Clock::time_point now) {
  std::optional<std::uint64_t> repeated;  // empty: a new warning
  {
    std::lock_guard lock(mutex_);
    if (outstanding_ && outstanding_->cause == cause) {
      ++outstanding_->occurrences;
      ++outstanding_->unsaid;
      if (now - outstanding_->last_line < every_) return;
      // The current occurrence is included: two silent repeats and then one past the interval give
      // repeated=3.
      repeated = std::exchange(outstanding_->unsaid, 0);
      outstanding_->last_line = now;
    } else {
      outstanding_ = Outstanding{std::string(cause), now, 1, 0};
    }
  }
  // Logged outside the lock: a sink may be slow.
  if (!repeated) {
    log::emit(log::Level::warn, target, message, fields);
    return;
  }
  std::vector<log::Field> all(fields.begin(), fields.end());
  all.push_back({"repeated", *repeated});
  log::emit_fields(log::Level::warn, target, message, all);
}

void RepeatedWarning::cleared(std::string_view target, std::string_view message) {
  std::optional<Outstanding> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::exchange(outstanding_, std::nullopt);
  }
  if (gone) log::info(target, message, {{"cause", gone->cause}, {"occurrences", gone->occurrences}});
}

std::optional<std::string> RepeatedWarning::outstanding() const {
  std::lock_guard lock(mutex_);
  if (!outstanding_) return std::nullopt;
  return outstanding_->cause;
}

}  // namespace quorva::diagnostics

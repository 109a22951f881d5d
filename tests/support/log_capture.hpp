#pragma once
// Records every log event while alive (one capture at a time: it owns the logger's capture hook).

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log.hpp"

namespace quorva::testing {

class LogCapture {
 public:
  LogCapture() {
    log::set_capture_hook([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { log::set_capture_hook(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<log::Record> with_message(std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  bool has(std::string_view message) const { return count(message) > 0; }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

  // A field of one record, "<absent>" when it has none of that name.
  static std::string field(const log::Record& r, std::string_view name) {
    for (const auto& [k, v] : r.fields)
      if (k == name) return v;
    return "<absent>";
  }
  // The field of the first record with `message`.
  std::optional<std::string> field_of(std::string_view message, std::string_view name) const {
    for (const auto& r : with_message(message))
      for (const auto& [k, v] : r.fields)
        if (k == name) return v;
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

}  // namespace quorva::testing

#pragma once
// Records every log event while alive (one capture at a time: it owns the logger's capture hook). The
// records are shared with the hook, so a thread that took the hook just before this capture ended (a server
// still logging while a test tears down) writes into records that are still there.

#include <algorithm>
#include <cstddef>
#include <memory>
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
    log::set_capture_hook([shared = shared_](const log::Record& r) {
      std::lock_guard lock(shared->mutex);
      shared->records.push_back(r);
    });
  }
  ~LogCapture() { log::set_capture_hook(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> records() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->records;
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
    std::lock_guard lock(shared_->mutex);
    shared_->records.clear();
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
  struct Shared {
    std::mutex mutex;
    std::vector<log::Record> records;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorva::testing

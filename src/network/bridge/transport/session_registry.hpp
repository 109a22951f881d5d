#pragma once
// The open sessions by device, so the desktop can end every session of one phone (after removing or
// revoking it). Shared by every server the bridge service starts.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/set_once.hpp"

namespace quorva::network::bridge::transport {

class SessionRegistry {
 public:
  struct Entry {
    std::string device_id;
    std::function<void()> close;                    // asks the session to end; callable from any thread
    std::shared_ptr<runtime::SetOnce<bool>> ended;  // set once its teardown is done
  };

  std::uint64_t add(Entry entry);
  void remove(std::uint64_t id);
  std::vector<Entry> of_device(std::string_view device_id) const;
  std::size_t size() const;

  // Connection tasks still running (admissions and sessions), across every server that used this registry.
  std::size_t live_connections() const { return live_->load(); }
  const std::shared_ptr<std::atomic<std::size_t>>& live_counter() const { return live_; }

  // Asks every session of the device to end and waits until they have (each at most `wait`). Returns how
  // many sessions were asked.
  boost::asio::awaitable<std::size_t> close_device(std::string device_id, std::chrono::milliseconds wait);

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quorva::network::bridge::transport

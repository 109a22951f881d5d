#pragma once
// One pool of connections, DNS answers and TLS sessions that many transfers draw on, on any threads at once.
// Each transfer still gets its own handle; handing it a share only lets it reuse what another left behind.

#include <chrono>
#include <cstddef>
#include <memory>

namespace quorva::runtime::http {

class ConnectionShare {
 public:
  struct Limits {
    // An idle pooled connection older than this is not reused.
    std::chrono::seconds max_idle_age{60};
    // Idle connections kept per transfer's cache.
    std::size_t max_idle_connections = 4;
  };

  // None when libcurl cannot make one.
  static std::shared_ptr<ConnectionShare> create(Limits limits);
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  const Limits& limits() const { return limits_; }
  // The CURLSH handle, for the transfer code.
  void* native() const;

  struct Impl;

 private:
  ConnectionShare(Limits limits, std::unique_ptr<Impl> impl);
  Limits limits_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::runtime::http

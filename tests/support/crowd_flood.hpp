#pragma once
// A crowd at the bridge port: loopback addresses that each keep a few half-finished handshakes open (a first
// message's length prefix and part of its bytes, never the rest). "Held": each connection is opened once and
// kept until the desktop closes it. "Churn": a connection the desktop closes (or refuses) is reopened at once,
// so the desktop sees as many new connections as it can accept. Runs on a thread of its own until stop() or
// its time is up; only ever connects to 127.0.0.1.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quorva::testing {

struct CrowdOptions {
  std::uint16_t port = 0;             // the bridge on 127.0.0.1
  std::vector<std::string> sources;   // IPv4 loopback addresses, one per member of the crowd
  std::size_t per_source = 6;         // connections each address keeps open (above the desktop's cap)
  bool churn = true;                  // false: held
  std::chrono::milliseconds limit{std::chrono::seconds(120)};  // stops by itself after this long
};

// A connection from `source` (a loopback address) to 127.0.0.1:`port`; -1 when it could not be made. A
// non-blocking one is only under way when it returns.
enum class Connect { blocking, non_blocking };
int connect_from(const std::string& source, std::uint16_t port, Connect how = Connect::blocking);

// `count` addresses of 127/8 that are neither 127.0.0.1 nor the junk flood's: 127.<base>.x.y.
std::vector<std::string> crowd_sources(std::size_t count, int base = 20);

class CrowdFlood {
 public:
  explicit CrowdFlood(CrowdOptions options);
  ~CrowdFlood();  // stops and closes every socket
  CrowdFlood(const CrowdFlood&) = delete;
  CrowdFlood& operator=(const CrowdFlood&) = delete;

  void stop();
  bool running() const { return !finished_.load(); }

  std::uint64_t opened() const { return opened_.load(); }
  std::uint64_t closed_by_desktop() const { return closed_.load(); }
  std::size_t open_now() const { return open_now_.load(); }
  // The processor time the crowd's own thread has used (to tell it apart from the desktop's in one process).
  std::chrono::nanoseconds cpu_time() const { return std::chrono::nanoseconds(cpu_ns_.load()); }

 private:
  void run();

  CrowdOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::size_t> open_now_{0};
  std::atomic<std::int64_t> cpu_ns_{0};
  std::thread thread_;
};

}  // namespace quorva::testing

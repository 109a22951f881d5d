#pragma once
// mDNS advertisement of the bridge through the system's avahi-daemon (libavahi-client). One adapter per
// bridge service. Avahi runs its own poll thread; the blocking parts (client creation, waiting for the
// entry group) run on the blocking pool, so no io_context worker ever waits on the daemon.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quorva::network::lan {

inline constexpr const char* kServiceType = "_quorva-bridge._tcp";

struct LanError {
  enum class Kind {
    unavailable,  // no avahi-daemon reachable: the bridge runs without advertisement
    failed,       // the daemon is there but refused or never confirmed the registration
  };
  Kind kind;
  std::string text;
};

class LanAdapter {
 public:
  struct Options {
    // How long start() waits for Avahi to confirm the record.
    std::chrono::milliseconds register_timeout{std::chrono::seconds(10)};
    // How many alternative names start() tries after name collisions.
    int max_collisions = 12;
  };

  LanAdapter(std::string instance_name, std::uint16_t port);
  LanAdapter(std::string instance_name, std::uint16_t port, Options options);
  ~LanAdapter();
  LanAdapter(const LanAdapter&) = delete;
  LanAdapter& operator=(const LanAdapter&) = delete;

  const std::string& instance_name() const;
  std::uint16_t port() const { return port_; }
  // The name actually published (differs from instance_name() after a collision); empty when not
  // registered.
  std::string registered_name() const;

  // Registers kServiceType with TXT "v"="1" and "noise"=<key>. A second start while registered replaces
  // the record. `unavailable`: no avahi-daemon reachable.
  boost::asio::awaitable<std::expected<void, LanError>> start(std::string noise_public_key_b64);
  // Withdraws the record; never fails; a second stop sends nothing.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  std::string instance_name_;
  std::uint16_t port_;
  Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace quorva::network::lan

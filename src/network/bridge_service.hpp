#pragma once
// The LAN bridge service: created stopped with its port and mDNS instance name. Starting, stopping and the
// connection status come with the bridge itself.

#include <cstdint>
#include <memory>
#include <string>

namespace quorva::network {

class BridgeService {
 public:
  // The mDNS instance name is "quorva-desktop-" followed by the suffix.
  BridgeService(std::uint16_t port, std::string mdns_suffix)
      : port_(port), instance_name_("quorva-desktop-" + std::move(mdns_suffix)) {}

  std::uint16_t port() const { return port_; }
  const std::string& instance_name() const { return instance_name_; }

 private:
  std::uint16_t port_;
  std::string instance_name_;
};

}  // namespace quorva::network

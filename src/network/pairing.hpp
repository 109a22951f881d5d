#pragma once
// The pairing offered by the QR code now on screen.

#include <array>
#include <cstdint>
#include <string>

namespace quorva::network::pairing {

struct PendingPairing {
  std::string bundle;                 // the QR payload
  std::array<std::uint8_t, 32> psk{};  // one-time pre-shared key
  std::uint64_t expires_at_unix = 0;
};

}  // namespace quorva::network::pairing

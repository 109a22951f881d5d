// area: network
// The out-of-band pairing message: the phone's first handshake message as the window hands it over,
// standard Base64 text of at most 8 KiB, decoded and given to the responder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/base64.hpp"
#include "fuzz_support.hpp"
#include "network/pairing.hpp"

using quorva::fuzz::fail;

namespace {

constexpr quorva::crypto::Key32 kDesktopPrivate = {
    0x48, 0x2a, 0x11, 0x90, 0x07, 0x5c, 0x3e, 0xa1, 0x66, 0x0d, 0xf4, 0x21, 0x8b, 0x3c, 0x59, 0x72,
    0x13, 0xe8, 0x4f, 0x9a, 0x05, 0xbd, 0x62, 0x37, 0xc0, 0x1e, 0x88, 0x4d, 0xa3, 0x56, 0x0f, 0x61};
constexpr quorva::crypto::Key32 kPsk = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};
constexpr std::size_t kMaxMessageText = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > kMaxMessageText) return 0;
  auto message = quorva::crypto::base64::decode(text);
  if (!message) return 0;
  // Standard Base64 has one spelling per byte string.
  if (quorva::crypto::base64::encode(*message) != text) fail("two texts decode to the same bytes");
  auto outcome = quorva::network::pairing::complete_responder_handshake(kDesktopPrivate, kPsk, *message);
  if (outcome) (void)quorva::crypto::base64::encode(outcome->response);
  (void)quorva::crypto::base64::decode_key32(text);
  return 0;
}

// area: network
// The responder's handling of a phone's first handshake message: junk, cut short, or the right length
// made for other keys. Only a message made for this desktop's key completes, and then with a reply.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/responder.hpp"
#include "fuzz_support.hpp"
#include "network/pairing.hpp"

using quorva::fuzz::fail;

namespace {

// The desktop's fixed keys of the seed corpus (tests/fuzz/write_seeds.cpp uses the same).
constexpr quorva::crypto::Key32 kDesktopPrivate = {
    0x48, 0x2a, 0x11, 0x90, 0x07, 0x5c, 0x3e, 0xa1, 0x66, 0x0d, 0xf4, 0x21, 0x8b, 0x3c, 0x59, 0x72,
    0x13, 0xe8, 0x4f, 0x9a, 0x05, 0xbd, 0x62, 0x37, 0xc0, 0x1e, 0x88, 0x4d, 0xa3, 0x56, 0x0f, 0x61};
constexpr quorva::crypto::Key32 kPsk = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};

// e, then s and the payload each with a 16-byte tag.
constexpr std::size_t kShortestFirstMessage = 32 + 32 + 16 + 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  const std::span<const std::uint8_t> message(data, size);

  auto outcome = quorva::network::pairing::complete_responder_handshake(kDesktopPrivate, kPsk, message);
  if (outcome) {
    if (size < kShortestFirstMessage) fail("a message too short to carry the keys completed");
    if (outcome->response.size() < 48) fail("a completed handshake has no full reply");
  }

  // The bare responder on the same bytes agrees on whether the message reads.
  auto responder = quorva::crypto::build_responder(kDesktopPrivate, kPsk);
  if (!responder) fail("no responder");
  auto payload = responder->read_message(message);
  if (payload.has_value() != outcome.has_value()) fail("responder and pairing disagree on a message");
  if (payload && !quorva::network::pairing::remote_static_from_responder(*responder))
    fail("a read message left no phone key");
  return 0;
}

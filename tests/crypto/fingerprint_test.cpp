/*
 * Pins the short key fingerprint, the device key derivation and BLAKE2b-512 to fixed results. The
 * derivation is rebuilt by hand from blake2b_512, which is itself checked against a published
 * digest, so a change in label, input order or truncation shows up.
 */
#include "crypto/fingerprint.hpp"

#include <gtest/gtest.h>

namespace quorva::crypto {
namespace {

TEST(Fingerprint, MatchesTheKnownExamples) {
  Key32 zeros{};
  Key32 counting{};
  for (std::uint8_t i = 0; i < 32; ++i) counting[i] = i;
  EXPECT_EQ(fingerprint(zeros), "9A:B7:A7:3A");
  EXPECT_EQ(fingerprint(counting), "5C:52:92:0A");
  EXPECT_EQ(fingerprint(counting), fingerprint(counting));
}

TEST(DeviceKey, IsBlake2b512OverTheFortyByteLabelAndTheHash) {
  EXPECT_EQ(kDeviceKeyLabel.size(), 40u);
  for (char c : kDeviceKeyLabel) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
  Key32 hash{};
  hash.fill(0xAB);
  auto label =
      std::span(reinterpret_cast<const std::uint8_t*>(kDeviceKeyLabel.data()), kDeviceKeyLabel.size());
  // The 64-byte digest covers the label first, then the hash; the key is its first 32 bytes.
  Digest64 full = blake2b_512({label, hash});
  Key32 expected{};
  std::copy_n(full.begin(), 32, expected.begin());
  EXPECT_EQ(derive_device_key(hash), expected);
  Key32 other = hash;
  // One flipped bit in the last byte shows that the hash is used to its end.
  other[31] ^= 1;
  EXPECT_NE(derive_device_key(other), expected);
}

TEST(Blake2b512, MatchesTheRfc7693Example) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  Digest64 d = blake2b_512({abc});
  // RFC 7693 appendix A: BLAKE2b-512("abc") begins BA 80 A5 3F 98 1C 4D 0D.
  EXPECT_EQ(d[0], 0xBA);
  EXPECT_EQ(d[1], 0x80);
  EXPECT_EQ(d[7], 0x0D);
  EXPECT_EQ(d[63], 0x23);
}

}  // namespace
}  // namespace quorva::crypto

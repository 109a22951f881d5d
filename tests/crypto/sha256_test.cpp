/*
 * Compares SHA-256 digests with known values, taking each input twice: whole in one call, then
 * through an object fed in pieces, which must agree and gives its digest once.
 */
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "crypto/hex.hpp"

namespace quorva::crypto {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto whole = Sha256::of(c.input);
    ASSERT_TRUE(whole);
    EXPECT_EQ(hex::encode(*whole), c.digest);
    // Uneven pieces, an empty one among them.
    Sha256 sha;
    std::size_t at = 0;
    // The empty input skips this loop, so there finish follows no update at all.
    for (std::size_t step = 0; at < c.input.size(); ++step) {
      // Step 0 gives an empty piece, step 1 gives 7919 bytes, and step 9 wraps: 71271 % 65536 =
      // 5735.
      const std::size_t n = std::min(c.input.size() - at, step * 7919 % 65'536);
      sha.update(std::string_view(c.input).substr(at, n));
      at += n;
    }
    auto pieces = sha.finish();
    ASSERT_TRUE(pieces);
    EXPECT_EQ(*pieces, *whole);
    EXPECT_FALSE(sha.finish());  // one digest per object
  }
}

}  // namespace
}  // namespace quorva::crypto

/*
 * Checks the two desktop steps of pairing: making the payload for the QR code and answering the
 * phone's first handshake message. The payload tests decode the text again and compare it with the
 * bundle it came from, whose pending() part holds the secrets needed once a phone calls. The
 * handshake tests run both ends in one process: Phone writes the first message,
 * complete_responder_handshake answers it, and Phone reads the response. The order matters, since
 * the phone can derive the shared keys only after that read.
 */
#include "network/pairing.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"

namespace quorva::network::pairing {
namespace {

// Ordered JSON keeps members as they were written, which lets keys() check their order as well as
// their presence.
nlohmann::ordered_json decode_qr(const std::string& text) {
  auto bytes = crypto::base64::decode_url(text);
  EXPECT_TRUE(bytes) << text;
  return nlohmann::ordered_json::parse(std::string(bytes->begin(), bytes->end()));
}

std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(PairingPayload, RoundTripsThroughUrlSafeBase64WithoutPadding) {
  auto desk = crypto::StaticKeypair::generate();
  // The clock is passed in, so the expiry is exact: 1700000000 plus a lifetime of 60 seconds gives
  // 1700000060.
  auto bundle = generate_pairing_payload_at(desk->public_key, 11436, "192.168.1.20", 1700000000);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->payload.find_first_of("+/="), std::string::npos);
  auto qr = decode_qr(bundle->payload);
  EXPECT_EQ(keys(qr),
            (std::vector<std::string>{"version", "noise_static_pub", "noise_ephemeral_pub", "psk_b64",
                                      "expires_at_unix", "fingerprint", "lan_host", "port"}));
  EXPECT_EQ(qr["version"], 1);
  EXPECT_EQ(qr["noise_static_pub"], crypto::base64::encode(desk->public_key));
  EXPECT_EQ(qr["noise_ephemeral_pub"], crypto::base64::encode(bundle->ephemeral.public_key));
  EXPECT_EQ(crypto::base64::decode_key32(qr["psk_b64"].get<std::string>()), bundle->psk);
  EXPECT_EQ(qr["expires_at_unix"], 1700000060u);
  EXPECT_EQ(qr["fingerprint"], crypto::fingerprint(desk->public_key));
  EXPECT_EQ(qr["lan_host"], "192.168.1.20");
  EXPECT_EQ(qr["port"], 11436);

  EXPECT_EQ(bundle->expires_at_unix, 1700000060u);
  EXPECT_EQ(bundle->ttl_seconds, 60u);
  // Compared as text, so member order counts. The psk has no member of its own here; it travels
  // inside the payload.
  EXPECT_EQ(bundle->to_json().dump(),
            nlohmann::ordered_json({{"payload", bundle->payload},
                                    {"expires_at_unix", 1700000060u},
                                    {"ttl_seconds", 60},
                                    {"fingerprint", crypto::fingerprint(desk->public_key)}})
                .dump());
  auto pending = bundle->pending();
  EXPECT_EQ(pending.psk, bundle->psk);
  EXPECT_EQ(pending.expires_at_unix, 1700000060u);
  EXPECT_EQ(pending.ephemeral.public_key, bundle->ephemeral.public_key);
  // Derives the public key from the private one again: comparing public halves alone would not
  // notice a private key that belongs to another pair.
  EXPECT_EQ(crypto::StaticKeypair::public_of(pending.ephemeral.private_key), pending.ephemeral.public_key);
}

TEST(PairingPayload, LeavesOutAnUnknownLanHostAndIsFreshEachTime) {
  auto desk = crypto::StaticKeypair::generate();
  // The system clock, as the payload reads it: time() may trail it by a tick at a second's edge.
  auto now = [] { return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()); };
  // The clock is read on both sides of the calls, so the expiry may fall anywhere from before + 60
  // to after + 60 and a second ticking over does no harm.
  auto before = now();
  auto a = generate_pairing_payload(desk->public_key, 11436, std::nullopt);
  auto b = generate_pairing_payload(desk->public_key, 11436, std::nullopt);
  auto after = now();
  ASSERT_TRUE(a && b);
  auto qa = decode_qr(a->payload), qb = decode_qr(b->payload);
  // Without a host the member is missing, not null, and port is still the last one.
  EXPECT_FALSE(qa.contains("lan_host"));
  EXPECT_EQ(keys(qa).back(), "port");
  EXPECT_GE(a->expires_at_unix, before + 60);
  EXPECT_LE(a->expires_at_unix, after + 60);
  // The psk and the ephemeral key are new for each payload, while the static key and its
  // fingerprint identify the desktop and must stay the same.
  EXPECT_NE(qa["psk_b64"], qb["psk_b64"]);
  EXPECT_NE(qa["noise_ephemeral_pub"], qb["noise_ephemeral_pub"]);
  EXPECT_EQ(qa["noise_static_pub"], qb["noise_static_pub"]);
  EXPECT_EQ(qa["fingerprint"], qb["fingerprint"]);
}

// The phone's end of the handshake. As initiator it needs the desktop's static public key before
// its first message, which is why the QR code carries it. keys must stay declared above hs:
// members are initialised in that order, and hs is built from keys.private_key.
struct Phone {
  crypto::StaticKeypair keys = *crypto::StaticKeypair::generate();
  crypto::noise::HandshakeState hs;
  Phone(const crypto::Key32& desk_public, const crypto::Key32& psk)
      : hs(*crypto::noise::HandshakeState::create(crypto::noise::kBridgeProtocol,
                                                  crypto::noise::Role::initiator, keys.private_key,
                                                  {.remote_static = desk_public, .psk = psk})) {}
};

TEST(CompleteResponderHandshake, BothSidesDeriveTheSameDeviceKey) {
  auto desk = crypto::StaticKeypair::generate();
  crypto::Key32 psk{};
  psk.fill(0x33);
  Phone phone(desk->public_key, psk);
  auto first = phone.hs.write_message({});
  auto out = complete_responder_handshake(desk->private_key, psk, *first);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->remote_static, phone.keys.public_key);
  // Has to come before the hash is compared and the transport is made, since the response is part
  // of the handshake both sides hash.
  ASSERT_TRUE(phone.hs.read_message(out->response));
  EXPECT_EQ(out->long_lived_psk, crypto::derive_device_key(phone.hs.handshake_hash()));
  auto phone_transport = std::move(phone.hs).into_transport();
  // Encrypting on one side and decrypting on the other shows that the transport keys match, which
  // equal device keys alone would not prove.
  auto c = out->transport.encrypt(std::vector<std::uint8_t>{'o', 'k'});
  EXPECT_EQ(phone_transport->decrypt(*c), (std::vector<std::uint8_t>{'o', 'k'}));
}

TEST(CompleteResponderHandshake, RefusesAMessageForAnotherDesktopOrADamagedOne) {
  auto desk = crypto::StaticKeypair::generate(), other = crypto::StaticKeypair::generate();
  crypto::Key32 psk{};
  // Both sides use the same psk, so the refusal comes from the static key: the message is meant
  // for other and desk cannot open it.
  Phone phone(other->public_key, psk);
  auto first = phone.hs.write_message({});
  auto out = complete_responder_handshake(desk->private_key, psk, *first);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PairingError::Kind::handshake);
  EXPECT_TRUE(out.error().display().starts_with("handshake failed: noise handshake error: "))
      << out.error().display();
  // Twenty bytes are too few to hold even one 32-byte public key, so a truncated message has to
  // end in an error.
  EXPECT_FALSE(complete_responder_handshake(desk->private_key, psk, std::vector<std::uint8_t>(20, 1)));
}

TEST(CompleteResponderHandshake, AnotherPskIsOnlyNoticedByThePhone) {
  // The pre-shared key enters the pattern in the reply, so the responder cannot refuse the first message; the
  // phone fails on the reply and the two sides hold different keys.
  auto desk = crypto::StaticKeypair::generate();
  crypto::Key32 phone_psk{}, desk_psk{};
  phone_psk.fill(1);
  desk_psk.fill(2);
  Phone phone(desk->public_key, phone_psk);
  auto first = phone.hs.write_message({});
  auto out = complete_responder_handshake(desk->private_key, desk_psk, *first);
  // Success here is no proof that the phone knows the psk; code that relies on this result has to
  // wait for a sign that the phone could read the response.
  ASSERT_TRUE(out);
  EXPECT_FALSE(phone.hs.read_message(out->response));
}

TEST(PairingError, DisplaysItsTexts) {
  // The first two kinds have fixed texts; the other two put their cause after a prefix. A wrapped
  // NoiseError keeps its own text, so kind transport with "x" reads "handshake failed: " followed
  // by "noise transport error: x".
  EXPECT_EQ((PairingError{PairingError::Kind::expired, {}}).display(), "QR payload expired");
  EXPECT_EQ((PairingError{PairingError::Kind::malformed, {}}).display(), "QR payload is malformed");
  EXPECT_EQ(PairingError::crypto("clock").display(), "crypto error: clock");
  EXPECT_EQ(PairingError::from(crypto::NoiseError{crypto::NoiseError::Kind::transport, "x"}).display(),
            "handshake failed: noise transport error: x");
}

}  // namespace
}  // namespace quorva::network::pairing

/*
 * Tests the Noise IK handshake and the transport that follows it in three ways. Published vectors
 * from two JSON files are loaded into one Vector form and replayed with fixed ephemeral keys, so
 * output can be compared byte for byte. Two of our own states then talk to each other to show
 * agreement and refusals, and last a python process plays the other side over a pipe. A
 * HandshakeState reads and writes in strict turn; once complete it is moved into a transport, so
 * whatever is needed of its hash and remote key is read first.
 */
#include "crypto/noise.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/fingerprint.hpp"
#include "crypto/responder.hpp"
#include "support/paths.hpp"
#include "support/piped_child.hpp"

namespace quorva::crypto::noise {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// A text of the wrong size fails the test but does not stop it, so the copy is capped at 32 bytes
// and a short key is filled up with zeros.
Key32 key(std::string_view text) {
  Bytes b = hex(text);
  Key32 k{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), k.begin());
  return k;
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// One handshake-and-transport vector, from either file.
struct Vector {
  std::string source;
  std::string protocol;
  Bytes prologue;
  std::optional<Key32> psk;
  // Private keys, all four; replay() derives the public ones it needs.
  Key32 init_static{}, init_ephemeral{}, resp_static{}, resp_ephemeral{};
  // Filled from the cacophony file only, so replay() compares the hash just when it is there.
  std::optional<Bytes> handshake_hash;
  std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext; initiator first, alternating
};

// A file that cannot be opened is recorded with its name first; the parse of the unreadable stream
// then throws.
nlohmann::json load(const std::string& name) {
  std::ifstream in(testing::test_source_dir() / "crypto" / "vectors" / name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

bool wanted(const std::string& protocol) {
  return protocol == "Noise_IK_25519_ChaChaPoly_BLAKE2s" ||
         protocol == "Noise_IKpsk1_25519_ChaChaPoly_BLAKE2s" ||
         protocol == "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
}

std::vector<Vector> all_vectors() {
  std::vector<Vector> out;
  int i = 0;
  const nlohmann::json cacophony = load("cacophony-25519-chachapoly-blake2s.json");
  for (const auto& v : cacophony["vectors"]) {
    // Counted before the filter, so the number in source is the entry's place in the file,
    // starting at 1.
    ++i;
    std::string protocol = v["protocol_name"];
    if (!wanted(protocol)) continue;
    Vector x;
    x.source = "cacophony #" + std::to_string(i);
    x.protocol = protocol;
    x.prologue = hex(v["init_prologue"].get<std::string>());
    // Vector holds one prologue for both sides, which is right only while the two in the file
    // agree.
    EXPECT_EQ(v["init_prologue"], v["resp_prologue"]);
    if (v.contains("init_psks")) x.psk = key(v["init_psks"][0].get<std::string>());
    x.init_static = key(v["init_static"].get<std::string>());
    x.init_ephemeral = key(v["init_ephemeral"].get<std::string>());
    x.resp_static = key(v["resp_static"].get<std::string>());
    x.resp_ephemeral = key(v["resp_ephemeral"].get<std::string>());
    x.handshake_hash = hex(v["handshake_hash"].get<std::string>());
    for (const auto& m : v["messages"])
      x.messages.emplace_back(hex(m["payload"].get<std::string>()), hex(m["ciphertext"].get<std::string>()));
    out.push_back(std::move(x));
  }
  i = 0;
  const nlohmann::json flynn = load("flynn-ik-ikpsk2-25519-chachapoly-blake2s.json");
  for (const auto& v : flynn["vectors"]) {
    ++i;
    std::string protocol = v["handshake"];
    if (!wanted(protocol)) continue;
    Vector x;
    x.source = "flynn #" + std::to_string(i);
    x.protocol = protocol;
    if (v.contains("prologue")) x.prologue = hex(v["prologue"].get<std::string>());
    if (v.contains("preshared_key")) x.psk = key(v["preshared_key"].get<std::string>());
    x.init_static = key(v["init_static"].get<std::string>());
    x.init_ephemeral = key(v["gen_init_ephemeral"].get<std::string>());
    x.resp_static = key(v["resp_static"].get<std::string>());
    x.resp_ephemeral = key(v["gen_resp_ephemeral"].get<std::string>());
    // Messages are numbered keys, msg_0_payload, msg_0_ciphertext and so on; the first absent
    // ciphertext ends the list, and each ciphertext needs its payload beside it.
    for (int n = 0;; ++n) {
      std::string p = "msg_" + std::to_string(n) + "_payload", c = "msg_" + std::to_string(n) + "_ciphertext";
      if (!v.contains(c)) break;
      x.messages.emplace_back(hex(v[p].get<std::string>()), hex(v[c].get<std::string>()));
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Guards the replay test, which would pass without checking anything if the filter or the files
// yielded no vectors. The counts are minimums, so the files may grow.
TEST(NoiseVectors, CoverBothFilesAndAllThreePatterns) {
  auto vectors = all_vectors();
  int ik = 0, psk1 = 0, psk2 = 0, flynn = 0;
  for (const auto& v : vectors) {
    ik += v.protocol.find("_IK_") != std::string::npos;
    psk1 += v.protocol.find("IKpsk1") != std::string::npos;
    psk2 += v.protocol.find("IKpsk2") != std::string::npos;
    flynn += v.source.starts_with("flynn");
  }
  EXPECT_GE(ik, 2);
  EXPECT_GE(psk1, 1);
  EXPECT_GE(psk2, 2);
  EXPECT_GE(flynn, 6);
}

// Plays `role` with the vector's keys; the other side's messages come from the vector, so every message this
// side writes must equal the vector's ciphertext byte for byte.
void replay(const Vector& v, Role role) {
  SCOPED_TRACE(v.source + " " + v.protocol + (role == Role::initiator ? " as initiator" : " as responder"));
  bool initiator = role == Role::initiator;
  // The vectors give private keys, and an IK initiator must know the responder's public key before
  // its first message; the responder gets none and learns its peer's from that message.
  auto resp_public = StaticKeypair::public_of(v.resp_static);
  ASSERT_TRUE(resp_public);
  // The fixed ephemeral key is what makes the ciphertext repeatable; with a random one the written
  // bytes could not match the vector.
  HandshakeOptions opts{.prologue = v.prologue,
                        .remote_static = initiator ? std::optional<Key32>(*resp_public) : std::nullopt,
                        .psk = v.psk,
                        .ephemeral_private = initiator ? v.init_ephemeral : v.resp_ephemeral};
  auto hs = HandshakeState::create(v.protocol, role, initiator ? v.init_static : v.resp_static, opts);
  ASSERT_TRUE(hs) << hs.error().display();
  ASSERT_GE(v.messages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [payload, ciphertext] = v.messages[i];
    // Message 0 belongs to the initiator and message 1 to the responder: for i = 1 and the
    // responder role, false == false gives true.
    bool mine = (i == 0) == initiator;
    ASSERT_EQ(hs->is_my_turn(), mine);
    if (mine) {
      auto out = hs->write_message(payload);
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(to_hex(*out), to_hex(ciphertext)) << "handshake message " << i;
    } else {
      auto got = hs->read_message(ciphertext);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, payload) << "handshake message " << i;
    }
  }
  ASSERT_TRUE(hs->is_finished());
  if (v.handshake_hash) {
    EXPECT_EQ(to_hex(hs->handshake_hash()), to_hex(*v.handshake_hash));
  }
  auto init_public = StaticKeypair::public_of(v.init_static);
  EXPECT_EQ(hs->remote_static(), initiator ? *resp_public : *init_public);

  auto transport = std::move(*hs).into_transport();
  ASSERT_TRUE(transport) << transport.error().display();
  for (std::size_t i = 2; i < v.messages.size(); ++i) {
    const auto& [payload, ciphertext] = v.messages[i];
    // Turns go on alternating from the handshake: message 2 is the initiator's, 3 the responder's.
    // They have to run in file order, since each direction's nonce counts up with its messages.
    bool mine = (i % 2 == 0) == initiator;
    if (mine) {
      auto out = transport->encrypt(payload);
      ASSERT_TRUE(out);
      EXPECT_EQ(to_hex(*out), to_hex(ciphertext)) << "transport message " << i;
    } else {
      auto got = transport->decrypt(ciphertext);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, payload) << "transport message " << i;
    }
  }
}

// One role writes just half of the messages, so both are needed to compare every ciphertext. A
// failed ASSERT inside replay() leaves only that call, and the next one still runs.
TEST(NoiseVectors, EveryIkVectorReplaysInBothRoles) {
  for (const auto& v : all_vectors()) {
    replay(v, Role::initiator);
    replay(v, Role::responder);
  }
}

// The default initializers run for each new Pair, so every test that makes one gets fresh random
// keys.
struct Pair {
  StaticKeypair initiator = *StaticKeypair::generate();
  StaticKeypair responder = *StaticKeypair::generate();
};

// Runs a full handshake between two of our own states.
struct Handshake {
  HandshakeState init;
  HandshakeState resp;
};

// Takes a psk for each side so that a test can make them differ. The initiator is told the
// responder's public key; the responder starts without the initiator's.
Handshake start(const Pair& keys, const Key32& init_psk, const Key32& resp_psk) {
  auto i = HandshakeState::create(kBridgeProtocol, Role::initiator, keys.initiator.private_key,
                                  {.remote_static = keys.responder.public_key, .psk = init_psk});
  auto r = build_responder(keys.responder.private_key, resp_psk);
  EXPECT_TRUE(i && r);
  return {std::move(*i), std::move(*r)};
}

// The first message does not depend on the psk, so a responder with the wrong one still reads it
// and learns the initiator's key. The mismatch appears when the initiator checks the reply. Code
// on the responder side must therefore not take a readable first message as proof of a shared psk.
TEST(NoiseHandshake, ResponderReadsAnyFirstMessageButTheInitiatorRejectsAWrongKeyReply) {
  Pair keys;
  Key32 right{}, wrong{};
  right.fill(7);
  wrong.fill(9);
  auto hs = start(keys, right, wrong);
  auto m1 = hs.init.write_message(bytes("hi"));
  ASSERT_TRUE(m1);
  auto p1 = hs.resp.read_message(*m1);
  ASSERT_TRUE(p1) << p1.error().display();
  EXPECT_EQ(*p1, bytes("hi"));
  EXPECT_EQ(hs.resp.remote_static(), keys.initiator.public_key);
  auto m2 = hs.resp.write_message({});
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 48u);  // ephemeral key and the tag of the empty payload
  auto p2 = hs.init.read_message(*m2);
  ASSERT_FALSE(p2);
  EXPECT_EQ(p2.error().kind, NoiseError::Kind::handshake);
  EXPECT_TRUE(p2.error().display().starts_with("noise handshake error: "));
  // A failed state stays failed.
  EXPECT_FALSE(hs.init.read_message(*m2));
  EXPECT_FALSE(std::move(hs.init).into_transport());
}

TEST(NoiseHandshake, BothSidesAgreeAndTransportRunsBothWays) {
  Pair keys;
  Key32 psk{};
  psk.fill(3);
  auto hs = start(keys, psk, psk);
  auto m1 = hs.init.write_message({});
  ASSERT_TRUE(m1 && hs.resp.read_message(*m1));
  auto m2 = hs.resp.write_message({});
  ASSERT_TRUE(m2 && hs.init.read_message(*m2));
  ASSERT_EQ(hs.init.handshake_hash(), hs.resp.handshake_hash());
  EXPECT_EQ(derive_device_key(hs.init.handshake_hash()), derive_device_key(hs.resp.handshake_hash()));
  auto ti = std::move(hs.init).into_transport();
  auto tr = std::move(hs.resp).into_transport();
  ASSERT_TRUE(ti && tr);
  for (int n = 0; n < 3; ++n) {
    auto c = ti->encrypt(bytes("ping"));
    ASSERT_TRUE(c);
    EXPECT_EQ(tr->decrypt(*c), bytes("ping"));
    auto d = tr->encrypt(bytes("pong"));
    ASSERT_TRUE(d);
    EXPECT_EQ(ti->decrypt(*d), bytes("pong"));
  }
  // Three, not six: messages received from the other side do not advance the sending counter.
  EXPECT_EQ(ti->sending_nonce(), 3u);
}

// The steps share one pair of transports and depend on their order, because each success moves a
// nonce: big uses 0, over uses none, and c uses 1.
TEST(NoiseTransport, RefusesOversizedDamagedReplayedAndShortMessages) {
  Pair keys;
  Key32 psk{};
  auto hs = start(keys, psk, psk);
  auto m1 = hs.init.write_message({});
  ASSERT_TRUE(m1 && hs.resp.read_message(*m1));
  auto m2 = hs.resp.write_message({});
  ASSERT_TRUE(m2 && hs.init.read_message(*m2));
  auto ti = std::move(hs.init).into_transport();
  auto tr = std::move(hs.resp).into_transport();

  Bytes max(kMaxPlaintextLen, 'a');
  auto big = ti->encrypt(max);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxMessageLen);
  EXPECT_EQ(tr->decrypt(*big), max);
  max.push_back('a');
  auto over = ti->encrypt(max);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, NoiseError::Kind::transport);
  EXPECT_EQ(ti->sending_nonce(), 1u);  // a refused message uses no nonce

  auto c = ti->encrypt(bytes("x"));
  Bytes damaged = *c;
  damaged[0] ^= 1;
  EXPECT_FALSE(tr->decrypt(damaged));
  EXPECT_EQ(tr->decrypt(*c), bytes("x"));  // the failed attempt did not move the counter
  EXPECT_FALSE(tr->decrypt(*c));           // replayed under the next nonce
  // 15 bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(tr->decrypt(Bytes(15, 0)));
  EXPECT_FALSE(tr->decrypt(Bytes{}));
  EXPECT_FALSE(tr->decrypt(Bytes(kMaxMessageLen + 1, 0)));
}

TEST(NoiseHandshake, RefusesUnknownProtocolsMissingKeysAndOutOfTurnCalls) {
  Key32 k{};
  k.fill(1);
  // Each of the four calls breaks one rule: a pattern, then a cipher and hash, that are not
  // supported, then an absent psk and an absent remote key.
  EXPECT_FALSE(HandshakeState::create("Noise_XX_25519_ChaChaPoly_BLAKE2s", Role::responder, k));
  EXPECT_FALSE(HandshakeState::create("Noise_IKpsk2_25519_AESGCM_SHA256", Role::responder, k, {.psk = k}));
  EXPECT_FALSE(HandshakeState::create(kBridgeProtocol, Role::responder, k));                      // no PSK
  EXPECT_FALSE(HandshakeState::create("Noise_IK_25519_ChaChaPoly_BLAKE2s", Role::initiator, k));  // no rs
  auto r = build_responder(k, k);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->write_message({}));           // the initiator speaks first
  EXPECT_FALSE(r->read_message(Bytes(10, 0)));  // shorter than a key
  EXPECT_FALSE(r->is_finished());
}

// --- interop with python3-dissononce ---------------------------------------------------------------------

std::vector<std::string> peer_args(const std::string& role, int psk_position, const Key32& own_private,
                                   const std::optional<Key32>& remote, const Key32& psk) {
  // The script gets the psk even at position 0, and the label in either role, so that it can
  // derive the same device key and report it.
  std::vector<std::string> args{"/usr/bin/python3",
                                (testing::test_source_dir() / "support/noise_peer.py").string(),
                                "--role",
                                role,
                                "--psk-position",
                                std::to_string(psk_position),
                                "--static",
                                to_hex(own_private),
                                "--psk",
                                to_hex(psk),
                                "--label",
                                std::string(kDeviceKeyLabel)};
  if (remote) {
    args.push_back("--remote");
    args.push_back(to_hex(*remote));
  }
  return args;
}

// After the handshake: the python peer's script of three messages each way, echoes and a summary.
void exchange(testing::PipedChild& peer, TransportState& t, const Key32& handshake_hash,
              const Key32& our_public) {
  // The order is fixed by the script: it speaks three times, listens three times, echoes, then
  // sends the summary. Both sides count nonces, so a frame skipped or taken out of turn would make
  // later decryption fail.
  for (int i = 0; i < 3; ++i) {
    auto frame = peer.read_frame();
    ASSERT_TRUE(frame) << peer.stderr_text();
    EXPECT_EQ(t.decrypt(*frame), bytes("from python #" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    auto c = t.encrypt(bytes("from c++ #" + std::to_string(i)));
    ASSERT_TRUE(c && peer.write_frame(*c));
  }
  for (int i = 0; i < 3; ++i) {
    auto frame = peer.read_frame();
    ASSERT_TRUE(frame) << peer.stderr_text();
    EXPECT_EQ(t.decrypt(*frame), bytes("echo:from c++ #" + std::to_string(i)));
  }
  auto frame = peer.read_frame();
  ASSERT_TRUE(frame) << peer.stderr_text();
  auto summary = t.decrypt(*frame);
  ASSERT_TRUE(summary);
  // Three fields of 32 bytes: the handshake hash at 0, our public key as the peer saw it at 32,
  // and the device key at 64.
  ASSERT_EQ(summary->size(), 96u);
  EXPECT_EQ(to_hex(std::span(*summary).first(32)), to_hex(handshake_hash));
  EXPECT_EQ(to_hex(std::span(*summary).subspan(32, 32)), to_hex(our_public));
  EXPECT_EQ(to_hex(std::span(*summary).subspan(64, 32)), to_hex(derive_device_key(handshake_hash)));
  EXPECT_EQ(peer.wait(), 0) << peer.stderr_text();
}

TEST(NoiseInterop, OurResponderWithDissononceInitiator) {
  for (int psk_position : {0, 1, 2}) {
    SCOPED_TRACE(psk_position);
    Pair keys;
    Key32 psk{};
    psk.fill(0x42);
    testing::PipedChild peer(
        peer_args("initiator", psk_position, keys.initiator.private_key, keys.responder.public_key, psk));
    // Position 0 stands for no psk, which gives the plain IK name; 2 gives
    // Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s.
    std::string name = psk_position == 0
                           ? "Noise_IK_25519_ChaChaPoly_BLAKE2s"
                           : "Noise_IKpsk" + std::to_string(psk_position) + "_25519_ChaChaPoly_BLAKE2s";
    // The psk is passed at position 0 too, so create() has to accept one that the protocol does
    // not use.
    auto hs = HandshakeState::create(name, Role::responder, keys.responder.private_key, {.psk = psk});
    ASSERT_TRUE(hs);
    auto m1 = peer.read_frame();
    ASSERT_TRUE(m1) << peer.stderr_text();
    EXPECT_EQ(hs->read_message(*m1), bytes("py-hello-0"));
    EXPECT_EQ(hs->remote_static(), keys.initiator.public_key);
    auto m2 = hs->write_message({});
    ASSERT_TRUE(m2 && peer.write_frame(*m2));
    // Copied out while hs is still a handshake; the next line moves it away.
    Key32 hash = hs->handshake_hash();
    auto t = std::move(*hs).into_transport();
    ASSERT_TRUE(t);
    exchange(peer, *t, hash, keys.responder.public_key);
  }
}

// The same exchange with the roles swapped: here our side speaks first and must be given the
// script's public key, while the script gets none.
TEST(NoiseInterop, OurInitiatorWithDissononceResponder) {
  for (int psk_position : {0, 1, 2}) {
    SCOPED_TRACE(psk_position);
    Pair keys;
    Key32 psk{};
    psk.fill(0x17);
    testing::PipedChild peer(
        peer_args("responder", psk_position, keys.responder.private_key, std::nullopt, psk));
    std::string name = psk_position == 0
                           ? "Noise_IK_25519_ChaChaPoly_BLAKE2s"
                           : "Noise_IKpsk" + std::to_string(psk_position) + "_25519_ChaChaPoly_BLAKE2s";
    auto hs = HandshakeState::create(name, Role::initiator, keys.initiator.private_key,
                                     {.remote_static = keys.responder.public_key, .psk = psk});
    ASSERT_TRUE(hs);
    auto m1 = hs->write_message(bytes("cpp-hello-0"));
    ASSERT_TRUE(m1 && peer.write_frame(*m1));
    auto m2 = peer.read_frame();
    ASSERT_TRUE(m2) << peer.stderr_text();
    EXPECT_EQ(hs->read_message(*m2), bytes("py-reply-1"));
    Key32 hash = hs->handshake_hash();
    auto t = std::move(*hs).into_transport();
    ASSERT_TRUE(t);
    exchange(peer, *t, hash, keys.initiator.public_key);
  }
}

TEST(NoiseInterop, DissononceInitiatorWithTheWrongPskFailsOnOurReply) {
  Pair keys;
  Key32 theirs{}, ours{};
  theirs.fill(1);
  ours.fill(2);
  testing::PipedChild peer(
      peer_args("initiator", 2, keys.initiator.private_key, keys.responder.public_key, theirs));
  // build_responder() takes no protocol name, so the script's psk position of 2 has to agree with
  // the one it uses.
  auto hs = build_responder(keys.responder.private_key, ours);
  auto m1 = peer.read_frame();
  // Succeeds although the psks differ; only our reply shows the script that they do, and it then
  // exits with 1.
  ASSERT_TRUE(m1 && hs->read_message(*m1));
  auto m2 = hs->write_message({});
  ASSERT_TRUE(m2 && peer.write_frame(*m2));
  EXPECT_EQ(peer.wait(), 1);
  EXPECT_NE(peer.stderr_text().find("noise_peer:"), std::string::npos);
}

}  // namespace
}  // namespace quorva::crypto::noise

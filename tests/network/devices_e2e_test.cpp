// Test phones over the real encrypted bridge on loopback: the attestation gate per session, the director
// status a newly confirmed phone receives, and a phone that aborts its pairing being refused afterwards.

#include <gtest/gtest.h>

#include "bridge_harness.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;

const json kAttested = {{"verdict", "attested"}, {"platform", "android"}, {"payload", "eyJ0b2tlbiI6MX0"}};

TEST(DevicesE2e, TheGateHoldsPerSession) {
  BridgeHarness h;
  h.state->require_attested_clients->store(true);
  ASSERT_TRUE(h.start());
  TestPhone phone;
  h.pair(phone);  // its first "device_info" carried no claim
  ASSERT_EQ(phone.read_until_type("error").value_or(json())["message"], "attestation_required");
  h.confirm_pairing();

  ASSERT_TRUE(phone.send_json({{"type", "tokenize"}, {"request_id", "t1"}, {"text", "abcdefgh"}}));
  EXPECT_EQ(phone.read_json(), (json{{"type", "error"}, {"request_id", "t1"}, {"message", "attestation_required"}}));
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "d"}, {"attestation", kAttested}}));
  ASSERT_TRUE(phone.read_until_type("device_info_reply"));
  ASSERT_TRUE(phone.send_json({{"type", "tokenize"}, {"request_id", "t2"}, {"text", "abcdefgh"}}));
  EXPECT_EQ(phone.read_json(), (json{{"type", "tokenize_reply"}, {"request_id", "t2"}, {"tokens", 2}}));

  // A second session of the same phone starts locked again.
  TestPhone again(phone.identity());
  ASSERT_TRUE(again.connect("127.0.0.1", h.port));
  ASSERT_TRUE(again.handshake(h.state->static_keypair->public_key, phone.long_lived_psk()));
  ASSERT_TRUE(again.send_json({{"type", "tokenize"}, {"request_id", "t3"}}));
  EXPECT_EQ(again.read_json(), (json{{"type", "error"}, {"request_id", "t3"}, {"message", "attestation_required"}}));
}

TEST(DevicesE2e, AConfirmedPhoneLearnsTheDirectorStatus) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone phone;
  const auto id = h.pair(phone);
  ASSERT_TRUE(phone.read_until_type("device_info_reply"));
  ASSERT_TRUE(phone.send_json({{"type", "pair_confirm"}, {"request_id", "c"}}));
  EXPECT_EQ(phone.read_until_type("pair_confirm_reply"),
            (json{{"type", "pair_confirm_reply"}, {"request_id", "c"}, {"device_id", id}}));
  const auto status = phone.read_until_type("director_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["load_reason"], "same_as_active");
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->unconfirmed_pairing_device));
  ASSERT_TRUE(h.wait_event("director:status-changed"));
}

TEST(DevicesE2e, APhoneThatAbortsIsUnpairedAndRefusedNextTime) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone phone;
  const auto id = h.pair(phone);
  h.confirm_pairing();  // long paired
  ASSERT_EQ(h.devices().size(), 1u);

  ASSERT_TRUE(phone.send_json({{"type", "pair_abort"}, {"request_id", "a"}}));
  ASSERT_TRUE(h.wait_event("pairing:failed"));
  EXPECT_EQ(h.payload("pairing:failed"), (json{{"reason", "fingerprint_mismatch"}}));
  EXPECT_TRUE(h.devices().empty());
  EXPECT_EQ(h.revoked(), std::vector<std::string>{phone.fingerprint()});
  phone.close();

  // Its old key is gone and its fingerprint revoked: the phone is not admitted again.
  TestPhone again(phone.identity());
  ASSERT_TRUE(again.connect("127.0.0.1", h.port));
  if (again.handshake(h.state->static_keypair->public_key, phone.long_lived_psk(), std::chrono::seconds(3))) {
    const auto told = again.read_json();
    EXPECT_TRUE(!told || (*told)["type"] == "error");
  }
  EXPECT_TRUE(again.wait_closed());
  EXPECT_EQ(h.count("device:online"), 1u);
  EXPECT_TRUE(h.devices().empty()) << id;
}

}  // namespace
}  // namespace quorva::testing

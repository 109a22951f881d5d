#include "ipc/types.hpp"

#include <gtest/gtest.h>

#include "ipc/commands/settings.hpp"

namespace quorva::ipc {
namespace {

namespace json = storage::json;
using nlohmann::json_literals::operator""_json;

TEST(IpcError, EveryKindAsJson) {
  const std::pair<IpcError::Kind, const char*> plain[] = {
      {IpcError::Kind::not_implemented, "not_implemented"},
      {IpcError::Kind::ollama_not_running, "ollama_not_running"},
      {IpcError::Kind::backend_unreachable, "backend_unreachable"},
      {IpcError::Kind::rate_limited, "rate_limited"},
      {IpcError::Kind::not_found, "not_found"},
      {IpcError::Kind::unauthorized, "unauthorized"},
      {IpcError::Kind::bad_response, "bad_response"},
      {IpcError::Kind::pairing_handshake_failed, "pairing_handshake_failed"},
      {IpcError::Kind::pairing_expired, "pairing_expired"},
      {IpcError::Kind::storage_error, "storage_error"},
      {IpcError::Kind::invalid_input, "invalid_input"},
      {IpcError::Kind::io_error, "io_error"},
      {IpcError::Kind::engine_load_timeout, "engine_load_timeout"},
  };
  for (const auto& [kind, text] : plain)
    EXPECT_EQ(IpcError(kind).to_json().dump(), std::string(R"({"kind":")") + text + "\"}");

  EXPECT_EQ(IpcError::engine_load_failed("out of memory").to_json().dump(),
            R"({"hint":null,"kind":"engine_load_failed","reason":"out of memory"})");
  EXPECT_EQ(IpcError::engine_load_failed("oom", "use a smaller model").to_json().dump(),
            R"({"hint":"use a smaller model","kind":"engine_load_failed","reason":"oom"})");
  EXPECT_EQ(IpcError::image_warm_oom(8192, 6144, 2048).to_json().dump(),
            R"({"image_footprint_mib":6144,"kind":"image_warm_oom","max_llm_mib":2048,"total_vram_mib":8192})");
  EXPECT_EQ(IpcError::image_warm_oom_host_ram(1, 2, 18446744073709551615ull).to_json().dump(),
            R"({"available_ram_mib":1,"image_footprint_mib":2,"kind":"image_warm_oom_host_ram",)"
            R"("needed_ram_mib":18446744073709551615})");
}

PairedDevice sample() {
  return PairedDevice{"dev-1", "Pixel \"8\"", -5, false, "ab:cd", 2, std::nullopt};
}

TEST(PairedDevice, WrittenFormsAndRoundTrip) {
  auto d = sample();
  EXPECT_EQ(json::to_compact(d),
            R"({"id":"dev-1","display_name":"Pixel \"8\"","last_seen_unix":-5,"online":false,)"
            R"("fingerprint":"ab:cd","fingerprint_version":2})");
  d.attestation = DeviceAttestation{"attested", "android", std::nullopt, std::nullopt, 17};
  EXPECT_EQ(json::to_compact(*d.attestation), R"({"verdict":"attested","platform":"android","received_unix":17})");
  EXPECT_EQ(json::from_text<PairedDevice>(json::to_compact(d)), d);
  d.attestation->reason = "ok";
  d.attestation->payload_b64 = "AAAA";
  EXPECT_EQ(json::from_text<PairedDevice>(json::to_compact(d)), d);
}

TEST(PairedDevice, Reading) {
  auto base = R"({"id":"a","display_name":"b","last_seen_unix":1,"online":true,"fingerprint":"f")";
  auto read = [&](std::string extra) { return json::from_text<PairedDevice>(base + extra + "}"); };
  auto plain = read("");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->fingerprint_version, 1u);
  EXPECT_FALSE(plain->attestation);
  EXPECT_EQ(read(R"(,"attestation":null)"), plain);
  EXPECT_TRUE(read(R"(,"mystery":{"x":[1]})"));
  EXPECT_TRUE(read(R"(,"fingerprint_version":0)"));

  const char* bad[] = {
      R"({"id":"a","display_name":"b","last_seen_unix":1,"fingerprint":"f"})",
      R"({"id":"a","display_name":"b","last_seen_unix":1,"online":true})",
      R"({"id":"a","display_name":"b","last_seen_unix":12.0,"online":true,"fingerprint":"f"})",
      R"({"id":"a","display_name":"b","last_seen_unix":"1","online":true,"fingerprint":"f"})",
      R"({"id":"a","id":"a","display_name":"b","last_seen_unix":1,"online":true,"fingerprint":"f"})",
  };
  for (auto text : bad) EXPECT_FALSE(json::from_text<PairedDevice>(text)) << text;
  EXPECT_FALSE(read(R"(,"fingerprint_version":4294967296)"));
  EXPECT_FALSE(read(R"(,"fingerprint_version":-1)"));
  EXPECT_FALSE(read(R"(,"attestation":{"platform":"ios"})"));
  EXPECT_EQ(json::from_text<PairedDevice>(std::string(base) + "}")->last_seen_unix, 1);

  auto att = json::from_text<DeviceAttestation>(R"({"verdict":"attested"})");
  ASSERT_TRUE(att);
  EXPECT_EQ(*att, (DeviceAttestation{"attested", "", std::nullopt, std::nullopt, 0}));
  auto neg = read(R"(,"last_seen_unix":-5)");
  EXPECT_FALSE(neg);  // "last_seen_unix" given twice
}

TEST(ImageBackendStatus, CompactForm) {
  ImageBackendStatus s{true, {"flux", "other"}, false};
  EXPECT_EQ(json::to_compact(s), R"({"engine_available":true,"supported_model_kinds":["flux","other"],"supports_lora":false})");
}

TEST(DirectorSettingsDto, ModeIsFreeText) {
  using commands::settings::DirectorSettingsDto;
  auto empty = json::from_value<DirectorSettingsDto>(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DirectorSettingsDto{});
  auto upper = json::from_value<DirectorSettingsDto>(R"({"mode": "MANUAL", "director_model_id": "m"})"_json);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->mode, "MANUAL");
  EXPECT_EQ(upper->director_model_id, "m");
  auto null_mode = json::from_value<DirectorSettingsDto>(R"({"mode": null})"_json);
  ASSERT_FALSE(null_mode);
  EXPECT_EQ(null_mode.error().message, "invalid type: null, expected a string");
}

}  // namespace
}  // namespace quorva::ipc

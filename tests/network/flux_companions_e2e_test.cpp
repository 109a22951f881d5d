// The phones' Flux companion frames end to end: the core on a temp home with the bridge on loopback, a
// paired test phone, and the stand-in hub serving small companion files (slowed or failing where a case
// needs it).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/endpoints.hpp"
#include "network/bridge_harness.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::FakeHub;
using testing::TestPhone;

constexpr const char* kVaeRepo = "test-org/flux-vae";
constexpr const char* kTextRepo = "test-org/flux-text";
constexpr std::uint64_t kVae = 351'272'960;
constexpr std::uint64_t kT5 = 5'125'439'488;

// Each case starts with a confirmed phone on an open session and none of the three companion files
// in place; a case adds files with put() to choose which slots are missing.
class PhoneFluxCompanions : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.add_repo(kVaeRepo, {{"ae.safetensors", std::string(3000, 'v')}});
    hub_.add_repo(kTextRepo, {{"clip_l.safetensors", std::string(2000, 'c')},
                              {"t5xxl_fp8_e4m3fn.safetensors", std::string(5000, 't')}});
    state::BootOptions boot;
    boot.image.flux_vae_repo = kVaeRepo;
    boot.image.flux_text_encoder_repo = kTextRepo;
    boot.image.weights_hub = hub_.origin(FakeHub::Host::hub);
    boot.image.weights_hub_loopback_http = true;
    h_ = std::make_unique<BridgeHarness>(testing::short_endpoints(), network::bridge::transport::Dispatcher{},
                                         std::move(boot));
    ASSERT_TRUE(h_->start());
    h_->pair(phone_);
    h_->confirm_pairing();
    // Takes this reply off the session now, so it cannot turn up among the frames a case collects
    // later.
    ASSERT_TRUE(phone_.read_until_type("device_info_reply").has_value());
  }
  void TearDown() override {
    // The phone leaves first, then the core goes down, all while the hub is still alive to answer
    // a download in flight.
    phone_.close();
    h_.reset();
  }

  std::filesystem::path models() const { return h_->home.app_data() / "image" / "models"; }
  // One byte is enough: a file counts as installed by being there, and its size is not compared
  // with the expected one.
  void put(const char* name) {
    std::filesystem::create_directories(models());
    std::ofstream(models() / name) << "x";
  }

  // The frames of one request id, in order, up to and including the first of a type in `last`.
  std::vector<json> frames_of(const std::string& rid, const std::vector<std::string>& last,
                              std::chrono::milliseconds wait = 20s) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Reads in slices of a second so that the deadline is checked even when nothing arrives; the
      // wait can overrun by about one slice.
      auto frame = phone_.read_json(1s);
      if (!frame) continue;
      // Frames of other requests, or with no id, are dropped here and cannot be read again by a
      // later call.
      if (!frame->contains("request_id") || (*frame)["request_id"] != rid) continue;
      out.push_back(*frame);
      for (const auto& type : last)
        if ((*frame)["type"] == type) return out;
    }
    // A timeout marks the case as failed but still returns the partial list, so callers check its
    // size before indexing.
    ADD_FAILURE() << "no end frame for " << rid;
    return out;
  }
  std::vector<json> install_frames(const std::string& rid) {
    // Both endings stop the read, so an install that ends the wrong way shows up at once instead
    // of after the 20 s wait.
    return frames_of(rid, {"install_flux_companions_done", "install_flux_companions_failed"});
  }

  // Sends a status request and returns every frame read before its reply: what earlier requests sent.
  std::vector<json> frames_before_probe() {
    // The probe's own reply marks the end of the list and is not part of it. The id is the same on
    // every call, so each call has to read its reply before the next one starts.
    EXPECT_TRUE(phone_.send_json({{"type", "flux_companion_status"}, {"request_id", "probe"}}));
    std::vector<json> before;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = phone_.read_json(1s);
      if (!frame) continue;
      // A frame without a request_id yields null here, which differs from "probe", so it is kept.
      if (frame->value("request_id", json()) == "probe") return before;
      before.push_back(*frame);
    }
    ADD_FAILURE() << "no probe reply";
    return before;
  }

  // Every frame passed in must have a "type": operator[] on a const json cannot add a missing key.
  static std::vector<json> of_type(const std::vector<json>& frames, std::string_view type) {
    std::vector<json> out;
    for (const auto& f : frames)
      if (f["type"] == type) out.push_back(f);
    return out;
  }
  // Matches the plural "flux_companions", which the accepted, progress, done and failed frames
  // contain. The probe's "flux_companion_status_reply" has the singular and does not match.
  static bool mentions_flux_install(const std::vector<json>& frames) {
    for (const auto& f : frames)
      if (f.value("type", "").find("flux_companions") != std::string::npos) return true;
    return false;
  }

  // Declared before the harness and so destroyed after it, also when SetUp stops early.
  FakeHub hub_;
  std::unique_ptr<BridgeHarness> h_;
  TestPhone phone_;
};

TEST_F(PhoneFluxCompanions, StatusEchoesTheRequestIdOrNull) {
  // With only clip_l in place the missing bytes are the other two: 351,272,960 + 5,125,439,488 =
  // 5,476,712,448.
  put("clip_l.safetensors");
  ASSERT_TRUE(phone_.send_json({{"type", "flux_companion_status"}, {"request_id", "s-1"}}));
  const auto reply = frames_of("s-1", {"flux_companion_status_reply"});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], json({{"type", "flux_companion_status_reply"},
                            {"request_id", "s-1"},
                            {"vae_installed", false},
                            {"clip_l_installed", true},
                            {"t5xxl_installed", false},
                            {"total_missing_bytes", kVae + kT5},
                            {"has_flux_unet_only_model", false}}));

  // Without an id frames_of() would skip the answer, so it is read by type.
  ASSERT_TRUE(phone_.send_json({{"type", "flux_companion_status"}}));
  auto answer = phone_.read_until_type("flux_companion_status_reply");
  ASSERT_TRUE(answer.has_value());
  // Has to come before the null check: operator[] on a non-const json inserts null for a missing
  // key, and that check would then pass for a reply with no request_id at all.
  ASSERT_TRUE(answer->contains("request_id"));
  EXPECT_TRUE((*answer)["request_id"].is_null());
  EXPECT_EQ((*answer)["clip_l_installed"], true);
}

TEST_F(PhoneFluxCompanions, InstallWithoutRequestIdIsNeitherAnsweredNorStarted) {
  ASSERT_TRUE(phone_.send_json({{"type", "install_flux_companions"}}));
  // The first probe catches an immediate answer; the one after the pause catches frames from an
  // install that got going late.
  EXPECT_FALSE(mentions_flux_install(frames_before_probe()));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(mentions_flux_install(frames_before_probe()));
  // All three files are missing here, so an install that had started would have had something to
  // fetch.
  EXPECT_TRUE(hub_.requests_to(FakeHub::Host::hub).empty());
  EXPECT_FALSE(std::filesystem::exists(models() / "ae.safetensors"));
}

TEST_F(PhoneFluxCompanions, AllPresentIsAcceptedThenDoneWithNothingBetween) {
  put("ae.safetensors");
  put("clip_l.safetensors");
  put("t5xxl_fp8_e4m3fn.safetensors");
  ASSERT_TRUE(phone_.send_json({{"type", "install_flux_companions"}, {"request_id", "i-1"}}));
  const auto frames = install_frames("i-1");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "install_flux_companions_accepted");
  const std::string id = frames[0]["install_id"];
  // The desktop makes up this id: 32 lowercase hex digits. Later frames of the same install must
  // repeat it.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(frames[1], json({{"type", "install_flux_companions_done"},
                             {"request_id", "i-1"},
                             {"install_id", id},
                             {"installed", true}}));
  EXPECT_TRUE(hub_.requests_to(FakeHub::Host::hub).empty());
}

TEST_F(PhoneFluxCompanions, OneMissingSendsProgressThenDone) {
  put("ae.safetensors");
  put("clip_l.safetensors");
  ASSERT_TRUE(phone_.send_json({{"type", "install_flux_companions"}, {"request_id", "i-2"}}));
  const auto frames = install_frames("i-2");
  // Accepted, at least one progress frame, and done.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front()["type"], "install_flux_companions_accepted");
  const std::string id = frames.front()["install_id"];
  EXPECT_EQ(frames.back(), json({{"type", "install_flux_companions_done"},
                                 {"request_id", "i-2"},
                                 {"install_id", id},
                                 {"installed", true}}));
  std::uint64_t last = 0;
  // Covers what lies between the first and the last frame; with three frames that is only index 1.
  // Writing i + 1 < size avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const auto& p = frames[i];
    ASSERT_EQ(p["type"], "install_flux_companions_progress");
    EXPECT_EQ(p["install_id"], id);
    EXPECT_EQ(p["slot"], "t5xxl");
    // Slots already in place add nothing to the total, so it is t5xxl alone.
    EXPECT_EQ(p["overall_total"], kT5);
    // With a single slot to fetch, the overall count and the slot's own count must agree.
    EXPECT_EQ(p["overall_downloaded"], p["downloaded"]);
    // Progress may repeat a value but never go back.
    EXPECT_GE(p["overall_downloaded"].get<std::uint64_t>(), last);
    last = p["overall_downloaded"];
  }
  // The installer's closing report of the slot.
  EXPECT_EQ(last, kT5);
  EXPECT_TRUE(std::filesystem::exists(models() / "t5xxl_fp8_e4m3fn.safetensors"));
  // Only the asking phone hears of it: the window's install events stay silent.
  for (const auto& e : h_->app->events())
    EXPECT_FALSE(e.name.starts_with("flux_companions_install:")) << e.name;
}

TEST_F(PhoneFluxCompanions, CancelRightAfterAcceptedEndsCancelled) {
  // At 256 bytes every 50 ms the 200,000 bytes take 782 pieces, about 39 s. That leaves ample time
  // for the cancel to land mid-download, and is longer than the 20 s that install_frames() waits,
  // so an ignored cancel fails the case.
  testing::FakeReleaseHost::Asset slow;
  slow.body = std::string(200'000, 's');
  slow.drip = 50ms;
  slow.drip_bytes = 256;
  hub_.cdn().add_asset(std::string("/repos/") + kVaeRepo + "/ae.safetensors", std::move(slow));
  testing::LogCapture logs;

  ASSERT_TRUE(phone_.send_json({{"type", "install_flux_companions"}, {"request_id", "i-3"}}));
  // Stops at the accepted frame and leaves the rest unread, so the later install_frames() call
  // still finds the ending.
  const auto accepted = frames_of("i-3", {"install_flux_companions_accepted"});
  ASSERT_EQ(accepted.size(), 1u);
  const std::string id = accepted[0]["install_id"];
  // The cancel names the install by install_id alone; the ending still carries the request_id of
  // the install, i-3.
  ASSERT_TRUE(phone_.send_json({{"type", "cancel_install_flux_companions"}, {"install_id", id}}));

  const auto frames = install_frames("i-3");
  ASSERT_FALSE(frames.empty());
  // Whether progress gets out before the cancel is a matter of timing, so none is as good as
  // several.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i)
    EXPECT_EQ(frames[i]["type"], "install_flux_companions_progress");
  EXPECT_EQ(frames.back(), json({{"type", "install_flux_companions_failed"},
                                 {"request_id", "i-3"},
                                 {"install_id", id},
                                 {"reason", "cancelled"}}));
  EXPECT_FALSE(std::filesystem::exists(models() / "ae.safetensors"));
  // A cancel gets no reply, so its outcome is read from the log.
  EXPECT_EQ(logs.field_of("cancel_install_flux_companions", "cancelled"), "true");

  // The install has left the registry: the same cancel finds nothing, and nothing is sent either time.
  logs.clear();
  // The log was cleared first so that the field read below belongs to this second cancel; the
  // probe's reply is awaited before reading it.
  ASSERT_TRUE(phone_.send_json({{"type", "cancel_install_flux_companions"}, {"install_id", id}}));
  EXPECT_FALSE(mentions_flux_install(frames_before_probe()));
  EXPECT_EQ(logs.field_of("cancel_install_flux_companions", "cancelled"), "false");
}

TEST_F(PhoneFluxCompanions, AMissingHubFileFailsNetworkWithSlotAndHint) {
  put("ae.safetensors");
  // With the VAE in place, clip_l is the first slot to fetch, and the hub answers not found for
  // exactly that path.
  hub_.trouble(FakeHub::Host::hub, std::string("/") + kTextRepo + "/resolve/main/clip_l.safetensors",
               FakeHub::Trouble::not_found);
  ASSERT_TRUE(phone_.send_json({{"type", "install_flux_companions"}, {"request_id", "i-4"}}));
  const auto frames = install_frames("i-4");
  // Accepted and failed are certain; progress in between is optional.
  ASSERT_GE(frames.size(), 2u);
  const std::string id = frames.front()["install_id"];
  EXPECT_EQ(frames.back(), json({{"type", "install_flux_companions_failed"},
                                 {"request_id", "i-4"},
                                 {"install_id", id},
                                 {"reason", "network"},
                                 {"slot", "clip_l"},
                                 {"hint", "network"}}));
  // The failure is the stand-in hub's answer, not a miss somewhere else.
  bool asked = false;
  for (const auto& r : hub_.requests_to(FakeHub::Host::hub))
    asked = asked || r.path == std::string("/") + kTextRepo + "/resolve/main/clip_l.safetensors";
  EXPECT_TRUE(asked);
  // Later slots are not attempted.
  EXPECT_FALSE(std::filesystem::exists(models() / "t5xxl_fp8_e4m3fn.safetensors"));
  // Passes with no progress frames too; what it rules out is progress for any other slot.
  for (const auto& f : of_type(frames, "install_flux_companions_progress")) EXPECT_EQ(f["slot"], "clip_l");
}

TEST_F(PhoneFluxCompanions, CancelFramesNeverProduceAFrame) {
  testing::LogCapture logs;
  // In order: a well-formed id that no install has, an empty id, one of 65 bytes (one too long), a
  // number, no id at all, and one of exactly 64 bytes, the longest accepted, sent without a
  // request_id.
  const std::vector<json> cancels = {
      {{"type", "cancel_install_flux_companions"},
       {"request_id", "c-1"},
       {"install_id", std::string(32, 'a')}},
      {{"type", "cancel_install_flux_companions"}, {"request_id", "c-2"}, {"install_id", ""}},
      {{"type", "cancel_install_flux_companions"},
       {"request_id", "c-3"},
       {"install_id", std::string(65, 'a')}},
      {{"type", "cancel_install_flux_companions"}, {"request_id", "c-4"}, {"install_id", 7}},
      {{"type", "cancel_install_flux_companions"}, {"request_id", "c-5"}},
      {{"type", "cancel_install_flux_companions"}, {"install_id", std::string(64, 'b')}},
  };
  for (const auto& c : cancels) ASSERT_TRUE(phone_.send_json(c));
  // One probe after all six is enough: a frame sent in answer to any of them would be in this
  // list.
  const auto before = frames_before_probe();
  EXPECT_FALSE(mentions_flux_install(before)) << json(before).dump();
  // A frame may have no request_id or a null one; is_string() is tested first because
  // get<std::string>() throws on anything but a string.
  for (const auto& f : before)
    EXPECT_FALSE(f.value("request_id", json()).is_string() &&
                 f["request_id"].get<std::string>().starts_with("c-"))
        << f.dump();
  // Only the two ids of 1 to 64 bytes were looked up, and neither was registered.
  const auto looked_up = logs.with_message("cancel_install_flux_companions");
  // The 32-byte and 64-byte ids each leave one record; the empty, 65-byte, numeric and absent ones
  // leave none.
  ASSERT_EQ(looked_up.size(), 2u);
  for (const auto& r : looked_up) EXPECT_EQ(testing::LogCapture::field(r, "cancelled"), "false");
}

}  // namespace
}  // namespace quorva::network

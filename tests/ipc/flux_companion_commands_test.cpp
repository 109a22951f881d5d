#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "image/endpoints.hpp"
#include "image/events.hpp"
#include "image/flux_companions.hpp"
#include "ipc/commands/images/companions.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_sse_server.hpp"
#include "command_fixture.hpp"

namespace quorva::ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeHub;
namespace companions = commands::images::companions;
// References to the event definitions of the image module, so the tests follow a changed event
// name without being edited.
constexpr const runtime::EventSpec& kProgressEvent = image::events::kFluxCompanionsInstallProgress;
constexpr const runtime::EventSpec& kDoneEvent = image::events::kFluxCompanionsInstallDone;
constexpr const runtime::EventSpec& kFailedEvent = image::events::kFluxCompanionsInstallFailed;

constexpr const char* kVaeRepo = "test-org/flux-vae";
constexpr const char* kTextRepo = "test-org/flux-text";

class FluxCompanionCommands : public testing::CommandFixture {
 protected:
  FluxCompanionCommands() {
    // The bodies are a few thousand bytes, far below the sizes the install expects for these
    // files. That gap lets the progress test tell expected sizes from received ones.
    hub_.add_repo(kVaeRepo, {{"ae.safetensors", std::string(3000, 'v')}});
    hub_.add_repo(kTextRepo, {{"clip_l.safetensors", std::string(2000, 'c')},
                              {"t5xxl_fp8_e4m3fn.safetensors", std::string(5000, 't')}});
    image::Endpoints e;
    e.flux_vae_repo = kVaeRepo;
    e.flux_text_encoder_repo = kTextRepo;
    e.weights_hub = hub_.origin(FakeHub::Host::hub);
    e.weights_hub_loopback_http = true;
    // Replaces the endpoints of the booted state as a whole; it has to happen before an install is
    // started, or that install would use the default hosts.
    state_->image_context->endpoints = e;
  }

  std::filesystem::path models() const { return home_.app_data() / "image" / "models"; }
  // One byte is enough: the status and the install treat a file as installed by its presence here,
  // not by its size.
  void put(const char* name) {
    std::filesystem::create_directories(models());
    testing::write_file(models() / name, "x");
  }
  // Waits for the done or failed event of the install.
  std::vector<testing::RecordingAppHandle::Event> until_ended() {
    // A timeout is recorded as a failure but does not leave the function, which then returns the
    // events seen so far. The prefix filter below keeps progress and closing events in the order
    // they were sent.
    EXPECT_TRUE(testing::eventually(
        [&] { return !events_named(kDoneEvent).empty() || !events_named(kFailedEvent).empty(); },
        20s));
    std::vector<testing::RecordingAppHandle::Event> out;
    for (auto& e : app_->events())
      if (e.name.starts_with("flux_companions_install:")) out.push_back(e);
    return out;
  }

  FakeHub hub_;
};

TEST_F(FluxCompanionCommands, StatusAndNothingToInstall) {
  const auto status = call("get_flux_companion_status");
  ASSERT_TRUE(status.ok);
  // The missing bytes are the sum of the three expected sizes, known without asking the hub.
  EXPECT_EQ(status.json,
            R"({"vae_installed":false,"clip_l_installed":false,"t5xxl_installed":false,)"
            R"("total_missing_bytes":5734662144,"has_flux_unet_only_model":false})");

  put("ae.safetensors");
  put("clip_l.safetensors");
  put("t5xxl_fp8_e4m3fn.safetensors");
  const auto id = ok("install_flux_companions");
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 32u);
  EXPECT_EQ(id.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto events = until_ended();
  // With nothing to download there is no progress event, just the closing one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, kDoneEvent);
  EXPECT_EQ(events[0].payload, R"({"install_id":")" + id.get<std::string>() + R"(","installed":true})");
}

TEST_F(FluxCompanionCommands, ProgressCountsFinishedSlotsAtTheirExpectedSize) {
  const auto id = ok("install_flux_companions").get<std::string>();
  const auto events = until_ended();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back().name, kDoneEvent);
  EXPECT_EQ(json::parse(events.back().payload)["installed"], true);

  std::vector<std::string> order;
  std::uint64_t last_overall = 0;
  // Leaves out the last event, which is the closing one. Writing the bound as i + 1 avoids the
  // wrap-around of size() - 1 on an empty list.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].name, kProgressEvent);
    const auto p = json::parse(events[i].payload);
    EXPECT_EQ(p["install_id"], id);
    EXPECT_EQ(p["overall_total"], 5'734'662'144u);
    const std::string slot = p["slot"];
    // Notes a slot only when it changes, so a slot that came back after another one would show up
    // as an extra entry in the order.
    if (order.empty() || order.back() != slot) {
      order.push_back(slot);
      if (slot == "clip_l") {
        // Only 3000 bytes of the first file were received, yet it counts as 351,272,960 once
        // finished. Without that the overall value could never reach the total, which is made of
        // expected sizes.
        EXPECT_EQ(p["overall_downloaded"], 351'272'960u + p["downloaded"].get<std::uint64_t>());
      }
    }
    EXPECT_GE(p["overall_downloaded"].get<std::uint64_t>(), last_overall);
    last_overall = p["overall_downloaded"];
  }
  EXPECT_EQ(order, (std::vector<std::string>{"vae", "clip_l", "t5xxl"}));
  EXPECT_EQ(last_overall, 5'734'662'144u);
  // The payload's keys in their order.
  EXPECT_TRUE(events[0].payload.starts_with(R"({"install_id":")" + id + R"(","slot":"vae","downloaded":)"));
}

TEST_F(FluxCompanionCommands, OnlyT5MissingNamesItFirst) {
  put("ae.safetensors");
  put("clip_l.safetensors");
  ok("install_flux_companions");
  const auto events = until_ended();
  ASSERT_GE(events.size(), 2u);
  const auto first = json::parse(events[0].payload);
  EXPECT_EQ(first["slot"], "t5xxl");
  // The total covers just the missing slots: 5,734,662,144 less the 609,222,656 of the two files
  // already present.
  EXPECT_EQ(first["overall_total"], 5'125'439'488u);
}

TEST_F(FluxCompanionCommands, CancelEndsWithOneFailedEvent) {
  testing::FakeReleaseHost::Asset slow;
  slow.body = std::string(200'000, 's');
  // At 256 bytes every 50 ms the 200,000 bytes need about 39 seconds, so an end within 2 seconds
  // can only come from the cancellation.
  slow.drip = 50ms;
  slow.drip_bytes = 256;
  hub_.cdn().add_asset(std::string("/repos/") + kVaeRepo + "/ae.safetensors", std::move(slow));

  const auto id = ok("install_flux_companions").get<std::string>();
  // Waits until bytes are flowing, so that the cancellation hits a download in progress and not an
  // install that has yet to begin.
  ASSERT_TRUE(testing::eventually([&] { return !events_named(kProgressEvent).empty(); }, 10s));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("cancel_install_flux_companions", {{"installId", id}}), json(nullptr));
  const auto events = until_ended();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  std::this_thread::sleep_for(300ms);  // nothing else follows
  const auto failed = events_named(kFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, R"({"install_id":")" + id + R"(","reason":"cancelled"})");
  EXPECT_TRUE(events_named(kDoneEvent).empty());
  // The install has left the registry: cancelling again is a no-op.
  EXPECT_EQ(ok("cancel_install_flux_companions", {{"installId", id}}), json(nullptr));
}

TEST_F(FluxCompanionCommands, FailureCarriesSlotAndHint) {
  // Only the second file fails. The first one completes normally, so the slot in the event must
  // come from the download that failed.
  hub_.trouble(FakeHub::Host::hub, std::string("/") + kTextRepo + "/resolve/main/clip_l.safetensors",
               FakeHub::Trouble::not_found);
  const auto id = ok("install_flux_companions").get<std::string>();
  until_ended();
  const auto failed = events_named(kFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload,
            R"({"install_id":")" + id + R"(","reason":"network","slot":"clip_l","hint":"network"})");
}

TEST_F(FluxCompanionCommands, CancelChecksTheIdLength) {
  // Ids of 1 to 64 characters pass: the empty one and 65 are refused, 32 and 64 are accepted. An
  // accepted id that belongs to no install is answered with null, not with an error.
  EXPECT_EQ(kind("cancel_install_flux_companions", {{"installId", ""}}), "invalid_input");
  EXPECT_EQ(kind("cancel_install_flux_companions", {{"installId", std::string(65, 'a')}}), "invalid_input");
  EXPECT_EQ(ok("cancel_install_flux_companions", {{"installId", std::string(32, 'a')}}), json(nullptr));
  EXPECT_EQ(ok("cancel_install_flux_companions", {{"installId", std::string(64, 'a')}}), json(nullptr));
  EXPECT_NE(companions::ipc_new_install_id(), companions::ipc_new_install_id());
}

TEST(FluxCompanionPayloads, DiskFullHasNoHint) {
  // An absent hint is left out of the JSON altogether; it is not written as null.
  companions::FluxCompanionFailedPayload p{"id", "disk_full", "t5xxl", std::nullopt};
  EXPECT_EQ(p.to_json(), R"({"install_id":"id","reason":"disk_full","slot":"t5xxl"})");
}

}  // namespace
}  // namespace quorva::ipc

// The Flux companion files as both doors use them: the window's commands and a phone's requests on one
// state, the files served by the stand-in hub. Both doors read the same status, fetch the same missing
// files with the same running totals, and each cancels only its own installs.

#include <gtest/gtest.h>

#include <filesystem>

#include "doors_fixture.hpp"
#include "image/endpoints.hpp"
#include "operations/flux_companions.hpp"
#include "support/fake_hub.hpp"

namespace quorva::testing {
namespace {

namespace fs = std::filesystem;
namespace flux = operations::flux_companions;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kVaeRepo = "test-org/flux-vae";
constexpr const char* kTextRepo = "test-org/flux-text";
constexpr std::uint64_t kVae = 351'272'960;
constexpr std::uint64_t kClipL = 257'949'696;
constexpr std::uint64_t kT5 = 5'125'439'488;

struct Hub {
  FakeHub hub;

  Hub() {
    hub.add_repo(kVaeRepo, {{"ae.safetensors", std::string(3000, 'v')}});
    hub.add_repo(kTextRepo, {{"clip_l.safetensors", std::string(2000, 'c')},
                             {"t5xxl_fp8_e4m3fn.safetensors", std::string(5000, 't')}});
  }
  state::BootOptions boot() const {
    state::BootOptions b;
    b.image.flux_vae_repo = kVaeRepo;
    b.image.flux_text_encoder_repo = kTextRepo;
    b.image.weights_hub = hub.origin(FakeHub::Host::hub);
    b.image.weights_hub_loopback_http = true;
    return b;
  }
};

class FluxDoors : public Hub, public DoorsFixture {
 protected:
  FluxDoors() : DoorsFixture(Hub::boot()) {}

  fs::path models() const { return home_.app_data() / "image" / "models"; }
  void put(const char* name) {
    fs::create_directories(models());
    write_file(models() / name, "x");
  }
  // The frames of one phone install until its done or failed frame.
  static std::vector<json> until_ended(const std::shared_ptr<TestSession>& s) {
    std::vector<json> frames;
    while (auto frame = next(s, 20s)) {
      frames.push_back(*frame);
      const auto type = (*frame)["type"];
      if (type == "install_flux_companions_done" || type == "install_flux_companions_failed") break;
    }
    return frames;
  }
};

TEST_F(FluxDoors, BothDoorsReadTheSameStatus) {
  struct Case {
    const char* name;
    std::vector<const char*> present;
    std::uint64_t missing_bytes;
  };
  const std::vector<Case> cases = {
      {"none", {}, kVae + kClipL + kT5},
      {"the VAE", {"ae.safetensors"}, kClipL + kT5},
      {"all three", {"clip_l.safetensors", "t5xxl_fp8_e4m3fn.safetensors"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : c.present) put(name);
    const auto from_window = window_json("get_flux_companion_status");
    auto from_phone = phone({{"type", "flux_companion_status"}, {"request_id", "st"}});
    EXPECT_EQ(from_window["total_missing_bytes"], c.missing_bytes);
    EXPECT_EQ(from_phone["type"], "flux_companion_status_reply");
    from_phone.erase("type");
    from_phone.erase("request_id");
    EXPECT_EQ(from_phone, from_window);
  }
}

// With the VAE and CLIP-L present, either door fetches only T5-XXL, counts against its nominal size, and
// ends with all three on disk.
TEST_F(FluxDoors, InstallsFetchTheSameMissingFileWithTheSameTotals) {
  put("ae.safetensors");
  put("clip_l.safetensors");
  for (const char* door : {"window", "phone"}) {
    SCOPED_TRACE(door);
    fs::remove(models() / "t5xxl_fp8_e4m3fn.safetensors");
    std::vector<json> progress;
    json done;
    if (std::string_view(door) == "window") {
      const auto id = window_json("install_flux_companions").get<std::string>();
      ASSERT_TRUE(soon([&] { return !window_events("flux_companions_install:done").empty(); }, 20s));
      progress = window_events("flux_companions_install:progress");
      done = window_events("flux_companions_install:done").back();
      EXPECT_EQ(done, json({{"install_id", id}, {"installed", true}}));
    } else {
      auto s = session();
      ASSERT_TRUE(send(s, {{"type", "install_flux_companions"}, {"request_id", "in"}}));
      auto frames = until_ended(s);
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames.front()["type"], "install_flux_companions_accepted");
      const auto id = frames.front()["install_id"];
      done = frames.back();
      EXPECT_EQ(done, json({{"type", "install_flux_companions_done"},
                            {"request_id", "in"},
                            {"install_id", id},
                            {"installed", true}}));
      for (std::size_t i = 1; i + 1 < frames.size(); ++i) progress.push_back(frames[i]);
    }
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
      EXPECT_EQ(p["slot"], "t5xxl");
      EXPECT_EQ(p["overall_total"], kT5);
      EXPECT_EQ(p["overall_downloaded"], p["downloaded"]);
    }
    EXPECT_EQ(progress.back()["overall_downloaded"], kT5);
    EXPECT_EQ(fs::file_size(models() / "t5xxl_fp8_e4m3fn.safetensors"), 5000u);
  }
}

// Both doors share the image context's one registry; an entry remembers its door, so one door's cancel
// never stops the other's install.
TEST(FluxInstallRegistry, ADoorCancelsOnlyItsOwnInstalls) {
  const flux::Context context{.settings = {}, .image = image::make_context()};
  auto& registry = context.image->flux_installs;
  const auto window_install = flux::begin_install(context, flux::Door::window);
  const auto phone_install = flux::begin_install(context, flux::Door::phone);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(flux::cancel_install(context, window_install.install_id, flux::Door::phone), false);
  EXPECT_EQ(flux::cancel_install(context, phone_install.install_id, flux::Door::window), false);
  EXPECT_FALSE(window_install.cancel->load());
  EXPECT_FALSE(phone_install.cancel->load());
  EXPECT_EQ(flux::cancel_install(context, window_install.install_id, flux::Door::window), true);
  EXPECT_TRUE(window_install.cancel->load());
  EXPECT_FALSE(phone_install.cancel->load());
  registry.remove(window_install.install_id);
  EXPECT_EQ(flux::cancel_install(context, window_install.install_id, flux::Door::window), false);
  EXPECT_EQ(registry.size(), 1u);
}

TEST_F(FluxDoors, CancelsStopOnlyTheirOwnDoorsInstall) {
  FakeReleaseHost::Asset slow;
  slow.body = std::string(200'000, 's');
  slow.drip = 50ms;
  slow.drip_bytes = 256;
  hub.cdn().add_asset(std::string("/repos/") + kVaeRepo + "/ae.safetensors", std::move(slow));

  const auto id = window_json("install_flux_companions").get<std::string>();
  ASSERT_TRUE(soon([&] { return !window_events("flux_companions_install:progress").empty(); }));
  // A phone's cancel never reaches the window's install, though both doors share one registry.
  auto s = session();
  ASSERT_TRUE(send(s, {{"type", "cancel_install_flux_companions"}, {"install_id", id}}));
  EXPECT_TRUE(quiet(s));
  EXPECT_TRUE(window_events("flux_companions_install:failed").empty());

  EXPECT_EQ(window_json("cancel_install_flux_companions", {{"installId", id}}), json(nullptr));
  ASSERT_TRUE(soon([&] { return !window_events("flux_companions_install:failed").empty(); }, 20s));
  EXPECT_EQ(window_events("flux_companions_install:failed").back(), json({{"install_id", id}, {"reason", "cancelled"}}));
}

// The hub switch holds for the companion files at both doors: each install ends "invalid_input" with the way
// out, and nothing is fetched.
TEST_F(FluxDoors, TheHubSwitchKeepsBothDoorsOffTheHub) {
  state_->settings->write_blocking()->hf_api_enabled = false;
  const auto asked_before = hub.requests().size();

  const auto id = window_json("install_flux_companions").get<std::string>();
  ASSERT_TRUE(soon([&] { return !window_events("flux_companions_install:failed").empty(); }, 20s));
  const auto failed = window_events("flux_companions_install:failed").back();
  EXPECT_EQ(failed["install_id"], id);
  EXPECT_EQ(failed["reason"], "invalid_input");
  EXPECT_TRUE(failed.contains("hint"));

  auto s = session();
  ASSERT_TRUE(send(s, {{"type", "install_flux_companions"}, {"request_id", "r"}}));
  const auto frames = until_ended(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "install_flux_companions_accepted");
  EXPECT_EQ(frames[1]["type"], "install_flux_companions_failed");
  EXPECT_EQ(frames[1]["reason"], "invalid_input");
  EXPECT_EQ(frames[1]["install_id"], frames[0]["install_id"]);

  EXPECT_EQ(hub.requests().size(), asked_before);
  EXPECT_FALSE(fs::exists(models() / "ae.safetensors"));
  // Neither install stays registered: a cancel finds nothing.
  EXPECT_FALSE(state_->image_context->flux_installs.cancel(id, flux::Door::window));
}

// With no weights' hub named (the test build of the program), either door's install ends "network" at its
// first file and nothing is fetched: no other hub stands in.
TEST_F(FluxDoors, WithNoHubNamedBothDoorsFailNetworkUnfetched) {
  state_->image_context->endpoints.weights_hub.clear();
  const auto asked_before = hub.requests().size();

  const auto id = window_json("install_flux_companions").get<std::string>();
  ASSERT_TRUE(soon([&] { return !window_events("flux_companions_install:failed").empty(); }, 20s));
  const auto failed = window_events("flux_companions_install:failed").back();
  EXPECT_EQ(failed["install_id"], id);
  EXPECT_EQ(failed["reason"], "network");
  EXPECT_EQ(failed["slot"], "vae");
  EXPECT_TRUE(window_events("flux_companions_install:progress").empty());

  auto s = session();
  ASSERT_TRUE(send(s, {{"type", "install_flux_companions"}, {"request_id", "r"}}));
  const auto frames = until_ended(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "install_flux_companions_accepted");
  EXPECT_EQ(frames[1], json({{"type", "install_flux_companions_failed"},
                             {"request_id", "r"},
                             {"install_id", frames[0]["install_id"]},
                             {"reason", "network"},
                             {"slot", "vae"},
                             {"hint", "network"}}));

  EXPECT_EQ(hub.requests().size(), asked_before);
  for (const char* name : {"ae.safetensors", "clip_l.safetensors", "t5xxl_fp8_e4m3fn.safetensors"})
    EXPECT_FALSE(fs::exists(models() / name)) << name;
}

// The id-length rule is shared; the window answers a bad id with invalid_input, a phone hears nothing.
TEST_F(FluxDoors, CancelIdLengths) {
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {std::string(1, 'a'), true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false}};
  for (const auto& [id, usable] : cases) {
    SCOPED_TRACE(id.size());
    const auto answer = command("cancel_install_flux_companions", {{"installId", id}});
    EXPECT_EQ(answer.ok, usable);
    EXPECT_EQ(json::parse(answer.json), usable ? json(nullptr) : json({{"kind", "invalid_input"}}));
    auto s = session();
    ASSERT_TRUE(send(s, {{"type", "cancel_install_flux_companions"}, {"install_id", id}}));
    EXPECT_TRUE(quiet(s, 50ms));
  }
}

}  // namespace
}  // namespace quorva::testing

// The runner and PhotoMaker frames end to end: the core on a temporary home with the bridge on loopback, the
// test phone paired, the runner's releases on the stand-in release host and the PhotoMaker weights on a
// loopback model hub.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "image/endpoints.hpp"
#include "image/image_test_home.hpp"
#include "image/photomaker.hpp"
#include "image/sidecar.hpp"
#include "network/bridge_harness.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_hub.hpp"
#include "support/release_host.hpp"

namespace quorva::network {
namespace {

namespace fs = std::filesystem;
namespace pm = image::photomaker;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPhone;

constexpr const char* kRepo = "leejet/stable-diffusion.cpp";
// The build hash in this name plays no part in where the runner lands: the tests publish the same
// zip name under different release tags and expect the install directory to carry the tag, as in
// bin/master-2-bbb.
constexpr const char* kLinuxZip = "sd-master-abc1234-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip";
constexpr const char* kWeightsRepo = "TencentARC/PhotoMaker";
constexpr const char* kWeightsFile = "photomaker-v1.safetensors";

std::string sha256_hex(const std::string& body) { return crypto::hex::encode(*crypto::Sha256::of(body)); }

// GoogleTest builds a new fixture for each test, so releases, weights, settings and request counts
// start afresh. Within one test the same core keeps running, and what one step leaves behind is
// still there for the next.
class PhoneImageRunnerE2E : public ::testing::Test {
 protected:
  PhoneImageRunnerE2E() {
    state::BootOptions boot;
    boot.image.release_api_base = release_.api_url();
    boot.image.runner_repository = kRepo;
    boot.image.release_loopback_http = true;
    boot.image.weights_hub = hub_.origin(testing::FakeHub::Host::hub);
    boot.image.weights_hub_loopback_http = true;
    h_ = std::make_unique<BridgeHarness>(testing::short_endpoints(), network::bridge::transport::Dispatcher{},
                                         std::move(boot));
    EXPECT_TRUE(h_->start());
    h_->pair(phone_);
    h_->confirm_pairing();
  }
  ~PhoneImageRunnerE2E() override {
    phone_.close();
    h_.reset();
  }

  fs::path image_dir() const { return h_->home.app_data() / "image"; }
  fs::path models_dir() const { return image_dir() / "models"; }

  // Every frame of `rid` up to and including the first of a type in `finals`.
  std::vector<json> read_request(const std::optional<std::string>& rid, const std::set<std::string>& finals,
                                 std::chrono::milliseconds wait = 30s) {
    // Without a `rid` this collects frames whose request_id is null, and a frame that lacks the
    // field counts as null too.
    std::vector<json> out;
    // The deadline is checked between reads and each read gets the full `wait` again, so one call
    // can last almost twice as long as `wait`.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = phone_.read_json(wait);
      if (!f) break;
      const json want_rid = rid ? json(*rid) : json(nullptr);
      // Frames of other requests are dropped, not kept for a later call. Two requests whose frames
      // interleave therefore can't be read with two calls of this helper.
      if (f->value("request_id", json()) != want_rid) continue;
      out.push_back(*f);
      if (finals.contains(f->value("type", ""))) return out;
    }
    // A timeout records a failure but doesn't stop the test, and the frames gathered so far are
    // returned. Callers check the size before they index from the back.
    ADD_FAILURE() << "no final frame for " << (rid ? *rid : "null");
    return out;
  }

  // Every frame up to and including the first of request `rid`.
  std::vector<json> read_through(const std::string& rid) {
    // Unlike read_request this keeps the frames of all requests, including those with a null id,
    // so that a frame nobody should have sent shows up in the result.
    std::vector<json> out;
    while (auto f = phone_.read_json(10s)) {
      out.push_back(*f);
      if (f->value("request_id", json()) == json(rid)) return out;
    }
    ADD_FAILURE() << "no answer to " << rid;
    return out;
  }

  // Requests are answered in order: an answer to the install would have come before.
  static void expect_nothing_of(std::string_view type_prefix, const std::vector<json>& frames) {
    // The prefix covers the accepted, progress, done and failed frames of an install in one check.
    for (const auto& f : frames) EXPECT_FALSE(f.value("type", "").starts_with(type_prefix)) << f.dump();
  }

  json request_one(json frame, const std::string& reply_type) {
    // The id to wait for is taken from the frame itself, so a request sent without one waits for a
    // reply whose request_id is null.
    const std::optional<std::string> rid =
        frame.contains("request_id") ? std::optional<std::string>(frame["request_id"].get<std::string>()) : std::nullopt;
    EXPECT_TRUE(phone_.send_json(frame));
    auto frames = read_request(rid, {reply_type});
    return frames.empty() ? json() : frames.back();
  }

  // An empty `id` clears the active model. The write guard ends with this function, before the
  // caller sends its next request.
  void set_active_image_model(std::optional<std::string> id) {
    auto guard = h_->state->settings->write_blocking();
    guard->active_image_model_id = std::move(id);
  }

  // The weights on the hub, whose 302 names `etag` as their X-Linked-Etag.
  void put_weights(std::string body, std::string etag) {
    // Body and etag are separate arguments so that a test can make them disagree.
    hub_.add_file(kWeightsRepo, kWeightsFile, {.body = std::move(body)});
    hub_.set_linked_etag(kWeightsRepo, kWeightsFile, std::move(etag));
  }

  static std::vector<std::string> types_of(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.value("type", ""));
    return out;
  }

  testing::FakeReleaseHost release_;
  testing::FakeHub hub_;
  // Held by pointer because the harness can only be built in the constructor body, after the boot
  // options are filled in.
  std::unique_ptr<BridgeHarness> h_;
  TestPhone phone_;
};

std::string runner_zip() {
  using testing::ArchiveEntry;
  // The entries sit at the root of the archive, so sd-cli is expected directly in the directory
  // named after the release tag. These tests look at the file and its path and don't run it.
  return testing::build_zip({ArchiveEntry::file("sd-cli", "#!/bin/sh\nexit 0\n", 0644),
                             ArchiveEntry::file("sd-server", "#!/bin/sh\nexit 0\n", 0644),
                             ArchiveEntry::file("libstable-diffusion.so", "lib")});
}

// The steps build on each other: the closing check that exactly one download was made also covers
// the ignored and the refused install before it.
TEST_F(PhoneImageRunnerE2E, RunnerStatusAndInstallFromTheLatestRelease) {
  // Status without a request id: answered with a null one; nothing is installed yet.
  auto status = request_one({{"type", "image_runner_status"}}, "image_runner_status_reply");
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status["request_id"].is_null());
  const auto& runner = status["runner"];
  EXPECT_EQ(runner["installed"], false);
  EXPECT_TRUE(runner["path"].is_null());
  EXPECT_EQ(runner["source"], kRepo);
  EXPECT_EQ(runner["image_model_warm"], false);
  EXPECT_EQ(runner["image_warm_state"], "idle");

  // An install without a request id gets no answer and starts nothing: the next frame is the status reply.
  ASSERT_TRUE(phone_.send_json({{"type", "install_image_runner"}}));
  // This request serves as a fence: once its reply is in, an answer to the install sent before it
  // would have been seen.
  ASSERT_TRUE(phone_.send_json({{"type", "image_runner_status"}, {"request_id", "s-1"}}));
  expect_nothing_of("install_image_runner", read_through("s-1"));
  // The install without an id didn't even look up the releases.
  EXPECT_TRUE(release_.api_requests().empty());

  // A release without a Linux zip: refused before any download, without a progress frame.
  release_.add_asset("/dl/win.zip", {.body = "windows build"});
  release_.add_release(kRepo, "master-1-aaa", {{"sd-master-aaa-bin-win-vulkan-x64.zip", "/dl/win.zip"}});
  ASSERT_TRUE(phone_.send_json({{"type", "install_image_runner"}, {"request_id", "i-1"}}));
  // Both outcomes count as final, so an unexpected one ends the read at once instead of running
  // into the timeout.
  auto refused = read_request("i-1", {"install_image_runner_done", "install_image_runner_failed"});
  // Accepted only says that the request was taken. It comes before the release is judged, so a
  // refused install has it too.
  EXPECT_EQ(types_of(refused),
            (std::vector<std::string>{"install_image_runner_accepted", "install_image_runner_failed"}));
  EXPECT_EQ(refused.back()["reason"], "engine_unavailable");
  EXPECT_TRUE(release_.download_requests().empty());

  // The latest release has the Linux build: progress through every stage, then the runner.
  const std::string zip = runner_zip();
  release_.add_asset("/dl/linux.zip", {.body = zip});
  release_.add_release(kRepo, "master-2-bbb", {{kLinuxZip, "/dl/linux.zip"}});
  ASSERT_TRUE(phone_.send_json({{"type", "install_image_runner"}, {"request_id", "i-2"}}));
  auto frames = read_request("i-2", {"install_image_runner_done", "install_image_runner_failed"});
  // Five frames keep the look-backs from the end in range. The stage list checked below needs at
  // least six: accepted, one frame for each of four stages, and the final one.
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames.front()["type"], "install_image_runner_accepted");
  ASSERT_EQ(frames.back()["type"], "install_image_runner_done") << frames.back().dump();

  std::vector<std::string> stages;
  // The first frame (accepted) and the last (done) are left out, so only progress frames are
  // looked at.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const auto& p = frames[i];
    ASSERT_EQ(p["type"], "install_image_runner_progress");
    const std::string stage = p["stage"];
    // Runs of the same stage collapse into one entry, since the number of downloading frames isn't
    // fixed. A step back would still show: downloading, verifying, downloading gives three
    // entries.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    // The percent may be null while downloading and stops at 99; 100 first appears with verifying.
    // It then falls to 0 for extracting and ends at 100, so it doesn't rise steadily over the
    // whole install.
    if (stage == "downloading" && !p["percent"].is_null()) {
      EXPECT_LE(p["percent"].get<int>(), 99);
    }
    if (stage == "verifying") {
      EXPECT_EQ(p["percent"], 100);
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "extracting", "done"}));
  // Counted from the end because the number of downloading frames varies. With six frames,
  // extracting is at index 3, the done stage at 4 and the final frame at 5.
  const auto& extracting = frames[frames.size() - 3];
  const auto& done_progress = frames[frames.size() - 2];
  EXPECT_EQ(extracting["percent"], 0);
  EXPECT_EQ(done_progress["percent"], 100);
  // After the download both byte counts stay at the size of the zip; they don't turn into a count
  // of extracted bytes.
  for (const auto* p : {&extracting, &done_progress}) {
    EXPECT_EQ((*p)["downloaded"], zip.size());
    EXPECT_EQ((*p)["total"], zip.size());
  }

  const auto& installed = frames.back()["runner"];
  EXPECT_EQ(installed["installed"], true);
  ASSERT_TRUE(installed["path"].is_string());
  // Both sides are resolved first, so that a symlink in the path of the temporary home can't make
  // the same file compare as different.
  EXPECT_EQ(fs::weakly_canonical(installed["path"].get<std::string>()),
            fs::weakly_canonical(image_dir() / "bin" / "master-2-bbb" / "sd-cli"));
  EXPECT_EQ(release_.download_requests(), std::vector<std::string>{"/dl/linux.zip"});

  status = request_one({{"type", "image_runner_status"}, {"request_id", "s-2"}}, "image_runner_status_reply");
  // The done frame and a later status must describe the runner with the same object, so a phone
  // can use either.
  EXPECT_EQ(status["runner"], installed);
  // Nothing of the install went to the window.
  for (const auto& e : h_->app->events()) EXPECT_EQ(e.name.find("runner"), std::string::npos) << e.name;
}

TEST_F(PhoneImageRunnerE2E, RunnerInstallsQueueAndOutliveThePhone) {
  // The body is sent in small pieces with pauses so that the first install is still running when
  // the second request arrives. Served at once, it could end before that, and the order checks
  // below would fail or prove nothing.
  release_.add_asset("/dl/linux.zip", {.body = runner_zip(), .drip = 30ms, .drip_bytes = 64});
  release_.add_release(kRepo, "master-2-bbb", {{kLinuxZip, "/dl/linux.zip"}});

  // A second request while one runs is accepted at once; its install starts once the first has ended.
  ASSERT_TRUE(phone_.send_json({{"type", "install_image_runner"}, {"request_id", "i-a"}}));
  ASSERT_TRUE(phone_.send_json({{"type", "install_image_runner"}, {"request_id", "i-b"}}));
  // The frames of both requests go into one list in order of arrival, which is what the
  // comparisons below need; read_request would throw away those of the other id.
  std::vector<json> frames;
  int finals = 0;
  while (finals < 2) {
    auto f = phone_.read_json(30s);
    ASSERT_TRUE(f.has_value());
    const std::string rid = f->value("request_id", json("")).is_string() ? (*f)["request_id"].get<std::string>() : "";
    if (rid != "i-a" && rid != "i-b") continue;
    frames.push_back(*f);
    // A failed install counts as ended too, so the loop stops and the checks below report it.
    if ((*f)["type"] == "install_image_runner_done" || (*f)["type"] == "install_image_runner_failed") ++finals;
  }
  // Gives the position of the first matching frame, or -1 if there is none; the index is signed
  // for that reason.
  auto index_of = [&](const std::string& rid, const std::string& type) {
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (frames[i]["request_id"] == rid && frames[i]["type"] == type) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  ASSERT_GE(index_of("i-a", "install_image_runner_done"), 0);
  ASSERT_GE(index_of("i-b", "install_image_runner_done"), 0);
  EXPECT_LT(index_of("i-b", "install_image_runner_accepted"), index_of("i-a", "install_image_runner_done"));
  const auto b_progress = index_of("i-b", "install_image_runner_progress");
  // The first progress of i-b comes after the end of i-a, so the two installs don't overlap. If
  // i-b had no progress at all, its index of -1 would fail here as well.
  EXPECT_GT(b_progress, index_of("i-a", "install_image_runner_done"));

  // The phone leaves during the download: the install goes on to the end.
  release_.add_release(kRepo, "master-3-ccc", {{kLinuxZip, "/dl/linux.zip"}});
  ASSERT_TRUE(phone_.send_json({{"type", "install_image_runner"}, {"request_id", "i-c"}}));
  // Waiting for accepted makes sure the core has taken the request before the connection goes
  // away.
  auto accepted = read_request("i-c", {"install_image_runner_accepted"});
  ASSERT_FALSE(accepted.empty());
  phone_.close();
  // With the phone gone no done frame can be read, so the installed file is the sign that the
  // install finished.
  EXPECT_TRUE(testing::eventually([&] { return fs::is_regular_file(image_dir() / "bin" / "master-3-ccc" / "sd-cli"); },
                                  30s));
  // One download for each of the three installs: i-b fetched the zip again although i-a had just
  // installed the same release.
  EXPECT_EQ(release_.download_requests().size(), 3u);
}

TEST_F(PhoneImageRunnerE2E, PhotoMakerStatusFollowsTheActiveModelAndTheWeights) {
  struct Case {
    const char* name;
    std::vector<std::string> models;  // file names; a "Flux" one gets a Flux catalog label
    std::optional<std::string> active;
    bool weights;
    bool installed, supported, sdxl;
  };
  // `installed` follows the weights file alone, while the other two follow the model in use. SDXL
  // is supported only with the weights in place, but Flux Kontext is supported even without them.
  // With no active id a single model is taken as the one in use; with two models, or an id that
  // matches none, there is no such model and both values are false. An id is the file name without
  // its last extension, so sd_xl_base_1.0 keeps its dot.
  const Case cases[] = {
      {"sdxl active, no weights", {"sd_xl_base_1.0.safetensors"}, "sd_xl_base_1.0", false, false, false, true},
      {"sdxl active, weights", {"sd_xl_base_1.0.safetensors"}, "sd_xl_base_1.0", true, true, true, true},
      {"flux kontext, no weights", {"Flux1-KONTEXT-dev-Q8_0.gguf"}, "Flux1-KONTEXT-dev-Q8_0", false, false, true, false},
      {"flux2 id", {"Flux-2_dev.gguf"}, "Flux-2_dev", true, true, true, false},
      {"plain flux", {"Flux1-dev.gguf"}, "Flux1-dev", true, true, false, false},
      {"no active id, one sdxl", {"sd_xl_base_1.0.safetensors"}, std::nullopt, false, false, false, true},
      {"no active id, one sdxl, weights", {"sd_xl_base_1.0.safetensors"}, std::nullopt, true, true, true, true},
      {"no active id, two models", {"sd_xl_base_1.0.safetensors", "v1-5-pruned-emaonly.safetensors"}, std::nullopt,
       true, true, false, false},
      {"active id of no model", {"sd_xl_base_1.0.safetensors"}, "gone", true, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The core runs on through all cases, so models, weights and active id are set anew each time.
    // One leftover model would turn a "one sdxl" case into the two-model case.
    fs::remove_all(models_dir());
    for (const auto& file : c.models) {
      const auto path = testing::ImageHome::put(models_dir() / file);
      if (file.starts_with("Flux")) {
        // Every Flux file gets the same label, so the different `supported` values of Flux1-dev
        // and Flux1-KONTEXT-dev-Q8_0 can't come from the label; the file name has to decide.
        ASSERT_TRUE(image::sidecar::write_civitai_sidecar(path, {1, 2, std::string("Flux.1 D"), std::nullopt, {}}));
      }
    }
    std::error_code ec;
    fs::remove(pm::photomaker_v1_path(), ec);
    if (c.weights) testing::write_file(pm::photomaker_v1_path(), "weights");
    set_active_image_model(c.active);

    // An id of its own for each case keeps a late reply to an earlier case from being taken for
    // this one.
    const std::string rid = "pm-" + std::to_string(n++);
    const auto reply = request_one({{"type", "photomaker_status"}, {"request_id", rid}}, "photomaker_status_reply");
    // The whole object is compared, so an additional or missing field fails as well.
    EXPECT_EQ(reply, (json{{"type", "photomaker_status_reply"},
                           {"request_id", rid},
                           {"installed", c.installed},
                           {"supported", c.supported},
                           {"active_family_sdxl", c.sdxl}}));
  }
  // Without a request id: answered with a null one.
  const auto bare = request_one({{"type", "photomaker_status"}}, "photomaker_status_reply");
  EXPECT_TRUE(bare["request_id"].is_null());
  EXPECT_TRUE(bare.contains("supported"));
}

TEST_F(PhoneImageRunnerE2E, PhotoMakerInstallVerifiesAndUninstallReportsWhatIsLeft) {
  // Nothing installed: the removal succeeds without an "error".
  auto removed = request_one({{"type", "uninstall_photomaker_v1"}}, "uninstall_photomaker_v1_reply");
  EXPECT_EQ(removed, (json{{"type", "uninstall_photomaker_v1_reply"}, {"request_id", nullptr}, {"installed", false}}));

  // The hub's digest does not match the bytes its storage serves.
  put_weights("tampered weights", sha256_hex("genuine weights"));
  ASSERT_TRUE(phone_.send_json({{"type", "install_photomaker_v1"}, {"request_id", "p-1"}}));
  auto frames = read_request("p-1", {"install_photomaker_v1_done", "install_photomaker_v1_failed"});
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front()["type"], "install_photomaker_v1_accepted");
  EXPECT_EQ(frames.back(), (json{{"type", "install_photomaker_v1_failed"}, {"request_id", "p-1"},
                                 {"reason", "checksum_mismatch"}}));
  // With just the accepted and failed frames this loop doesn't run. Progress for the weights has
  // no percent field, unlike that of the runner.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["type"], "install_photomaker_v1_progress");
    EXPECT_FALSE(frames[i].contains("percent"));
  }
  // The refused bytes must not end up where they would count as installed weights.
  EXPECT_FALSE(pm::is_v1_installed());

  // Without a request id: no answer; the next frame is the status reply.
  ASSERT_TRUE(phone_.send_json({{"type", "install_photomaker_v1"}}));
  ASSERT_TRUE(phone_.send_json({{"type", "photomaker_status"}, {"request_id", "s-1"}}));
  expect_nothing_of("install_photomaker_v1", read_through("s-1"));

  // Weights in place: one "verifying" 1/1, then done, and the hub is not asked.
  testing::write_file(pm::photomaker_v1_path(), "weights");
  // The count is compared before and after, since install p-1 has already sent requests to the
  // hub.
  const auto asked = hub_.requests_to(testing::FakeHub::Host::hub).size();
  ASSERT_TRUE(phone_.send_json({{"type", "install_photomaker_v1"}, {"request_id", "p-2"}}));
  frames = read_request("p-2", {"install_photomaker_v1_done", "install_photomaker_v1_failed"});
  EXPECT_EQ(frames, (std::vector<json>{
                        {{"type", "install_photomaker_v1_accepted"}, {"request_id", "p-2"}},
                        {{"type", "install_photomaker_v1_progress"}, {"request_id", "p-2"}, {"stage", "verifying"},
                         {"downloaded", 1}, {"total", 1}},
                        {{"type", "install_photomaker_v1_done"}, {"request_id", "p-2"}, {"installed", true}},
                    }));
  EXPECT_EQ(hub_.requests_to(testing::FakeHub::Host::hub).size(), asked);

  removed = request_one({{"type", "uninstall_photomaker_v1"}, {"request_id", "u-1"}}, "uninstall_photomaker_v1_reply");
  EXPECT_EQ(removed, (json{{"type", "uninstall_photomaker_v1_reply"}, {"request_id", "u-1"}, {"installed", false}}));
  // The reply alone would only repeat what the core believes, so the disk is checked too.
  EXPECT_FALSE(fs::exists(pm::photomaker_v1_path()));
}

TEST_F(PhoneImageRunnerE2E, PhotoMakerInstallDownloadsFromTheHub) {
  const std::string body(200'000, 'w');
  // Here the digest stands in double quotes, as HTTP writes entity tags, while the mismatch test
  // passes it bare. The install has to compare the digest without the quotes to succeed.
  put_weights(body, "\"" + sha256_hex(body) + "\"");
  ASSERT_TRUE(phone_.send_json({{"type", "install_photomaker_v1"}, {"request_id", "p-1"}}));
  auto frames = read_request("p-1", {"install_photomaker_v1_done", "install_photomaker_v1_failed"});
  ASSERT_GE(frames.size(), 3u);
  ASSERT_EQ(frames.back(), (json{{"type", "install_photomaker_v1_done"}, {"request_id", "p-1"}, {"installed", true}}));
  // The closing progress counts 1 of 1, as for weights already in place, not bytes; the verifying
  // frames before it carry the full 200,000.
  EXPECT_EQ(frames[frames.size() - 2],
            (json{{"type", "install_photomaker_v1_progress"}, {"request_id", "p-1"}, {"stage", "done"},
                  {"downloaded", 1}, {"total", 1}}));
  bool verified = false;
  // Leaves out the accepted frame at the front and the done stage and final frame at the back.
  // With five frames, indexes 1 and 2 are checked.
  for (std::size_t i = 1; i + 2 < frames.size(); ++i) {
    const std::string stage = frames[i]["stage"];
    if (stage == "verifying") {
      verified = true;
      EXPECT_EQ(frames[i]["downloaded"], body.size());
    } else {
      EXPECT_EQ(stage, "downloading");
      // Once verifying has been seen, no downloading frame may follow. Downloading frames aren't
      // required, but at least one verifying frame is.
      EXPECT_FALSE(verified);
    }
  }
  EXPECT_TRUE(verified);
  EXPECT_EQ(testing::read_file(pm::photomaker_v1_path()), body);
}

}  // namespace
}  // namespace quorva::network

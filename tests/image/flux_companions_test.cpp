/*
 * Runs the Flux companion status report and installer against a fake hub that serves small bodies
 * from two test repositories. The fixture points the endpoints of image_ at hub_, and run() spawns
 * a coroutine on rt_ while the test thread waits for its result. install() records progress calls
 * and can hand them to a hook, which lets a test cancel or touch the model folder in the middle of
 * a download. Results are then checked from three sides: the returned error, the files in the
 * model folder, and the requests the hub saw.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "image/context.hpp"
#include "image/flux_companions.hpp"
#include "image/flux_companions/installer.hpp"
#include "image_test_home.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::image::flux_companions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using installer::CompanionInstallError;
using testing::FakeHub;
using Kind = CompanionInstallError::Kind;
using Slot = FluxCompanion;

constexpr const char* kVaeRepo = "test-org/flux-vae";
constexpr const char* kTextRepo = "test-org/flux-text";

// One progress report as the installer's callback received it, with slot, bytes so far and total.
struct Call {
  Slot slot;
  std::uint64_t downloaded;
  std::uint64_t total;
};

class FluxCompanions : public ::testing::Test {
 protected:
  // The bodies are a few thousand bytes, far below the sizes that status and progress report, so a
  // test can tell real content from expected sizes. The endpoints are set here, before a test can
  // call context().
  FluxCompanions() {
    hub_.add_repo(kVaeRepo, {{"ae.safetensors", std::string(3000, 'v')}});
    hub_.add_repo(kTextRepo, {{"clip_l.safetensors", std::string(2000, 'c')},
                              {"t5xxl_fp8_e4m3fn.safetensors", std::string(5000, 't')}});
    Endpoints& e = image_->endpoints;
    e.flux_vae_repo = kVaeRepo;
    e.flux_text_encoder_repo = kTextRepo;
    e.weights_hub = hub_.origin(FakeHub::Host::hub);
    e.weights_hub_loopback_http = true;
  }

  installer::Context context() const {
    config::DesktopSettings settings;
    settings.download_paths = home_.paths();
    return installer::context_for(settings, image_);
  }

  // Blocks the calling thread until the coroutine ends, and rethrows an exception that escapes it.
  // Call it from the test thread: on a worker of rt_ it would hold one of the two threads the task
  // may need.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  std::expected<void, CompanionInstallError> install(installer::CancelFlag cancel = nullptr,
                                                     std::function<void(const Call&)> hook = {}) {
    // A null flag becomes a fresh one that is not set, so tests that never cancel can leave the
    // argument out.
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    return run(installer::install_all(
        context(),
        [this, hook](Slot slot, std::uint64_t d, std::uint64_t t) {
          {
            // The lock ends before the hook runs, so a hook may call calls(), which takes the same
            // non-recursive mutex.
            std::lock_guard lock(mutex_);
            calls_.push_back({slot, d, t});
          }
          if (hook) hook({slot, d, t});
        },
        cancel));
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Counts the hub's requests for one file. The slash before the name makes the whole name match,
  // so a longer name with the same ending is not counted.
  std::size_t resolves_of(const std::string& file) const {
    std::size_t n = 0;
    for (const auto& r : hub_.requests_to(FakeHub::Host::hub))
      if (r.path.ends_with("/resolve/main/" + file)) ++n;
    return n;
  }

  // Serves the file in pieces of 256 bytes with 50 ms between them. A body of 4096 bytes makes 16
  // pieces, about 0.8 s.
  void drip(const std::string& repo, const std::string& file, std::size_t size) {
    testing::FakeReleaseHost::Asset slow;
    slow.body = std::string(size, 's');
    slow.drip = 50ms;
    slow.drip_bytes = 256;
    // Listed too, so the digest the hub names on its redirect is this body's.
    hub_.add_file(repo, file, std::move(slow));
  }

  testing::ImageHome home_;
  FakeHub hub_;
  // Members are destroyed in reverse order, so rt_ goes before the image_ and hub_ that its tasks
  // use.
  image::ImageHandle image_ = image::make_context();
  runtime::IoRuntime rt_{2};
  // Guards calls_ while an install may be adding to it.
  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST_F(FluxCompanions, StatusSumsTheMissingSlots) {
  auto status_now = [&] { return run(status(home_.paths())); };
  // The sum of three fixed sizes: 351272960 for the VAE, 257949696 for clip_l and 5125439488 for
  // t5xxl.
  EXPECT_EQ(status_now().total_missing_bytes, 5'734'662'144u);
  EXPECT_EQ(missing_companions(status_now()), (std::vector<Slot>{Slot::Vae, Slot::ClipL, Slot::T5xxl}));

  // These fixtures are 16 bytes long and still count as installed, so status goes by the presence
  // of the file and not by its size.
  home_.model("clip_l.safetensors");
  home_.model("t5xxl_fp8_e4m3fn.safetensors");
  auto s = status_now();
  EXPECT_FALSE(s.vae_installed);
  EXPECT_TRUE(s.clip_l_installed);
  EXPECT_EQ(s.total_missing_bytes, 351'272'960u);

  // A directory of the name is no file.
  std::filesystem::remove(home_.models() / "clip_l.safetensors");
  std::filesystem::create_directories(home_.models() / "clip_l.safetensors");
  EXPECT_FALSE(status_now().clip_l_installed);

  // The t5xxl companion lies in the same folder and must not be taken for a Flux model itself.
  EXPECT_FALSE(status_now().has_flux_unet_only_model);
  home_.model("flux1-dev-q8_0.gguf", 1000);
  s = status_now();
  EXPECT_TRUE(s.has_flux_unet_only_model);
  storage::json::Writer w;
  s.write(w);
  // clip_l counts as missing again because a directory holds its name: 351272960 + 257949696 =
  // 609222656.
  EXPECT_EQ(w.text(),
            R"({"vae_installed":false,"clip_l_installed":false,"t5xxl_installed":true,)"
            R"("total_missing_bytes":609222656,"has_flux_unet_only_model":true})");
}

TEST_F(FluxCompanions, InstallsTheMissingSlotsInOrderWithProgress) {
  home_.model("clip_l.safetensors");
  testing::LogCapture logs;
  ASSERT_TRUE(install().has_value());

  const auto seen = calls();
  ASSERT_FALSE(seen.empty());
  // The present slot reports once at its expected size; each downloaded slot ends the same way.
  std::vector<Slot> order;
  for (const auto& c : seen)
    if (order.empty() || order.back() != c.slot) order.push_back(c.slot);
  // Runs of equal slots are collapsed to one entry. ClipL was on disk from the start and does not
  // appear among the calls.
  EXPECT_EQ(order, (std::vector<Slot>{Slot::Vae, Slot::T5xxl}));
  // Progress ends at the expected size of the slot, not at the 5000 bytes the hub really served.
  EXPECT_EQ(seen.back().downloaded, expected_size(Slot::T5xxl));
  EXPECT_EQ(seen.back().total, expected_size(Slot::T5xxl));

  EXPECT_EQ(testing::read_file(home_.models() / "ae.safetensors"), std::string(3000, 'v'));
  EXPECT_EQ(testing::read_file(home_.models() / "t5xxl_fp8_e4m3fn.safetensors"), std::string(5000, 't'));
  EXPECT_EQ(resolves_of("clip_l.safetensors"), 0u);
  const auto s = run(status(home_.paths()));
  EXPECT_TRUE(s.vae_installed && s.clip_l_installed && s.t5xxl_installed);
  EXPECT_TRUE(logs.has("install_all: starting Flux companion install"));
  EXPECT_TRUE(logs.has("install_all: all companions installed; runner ready for Flux UNET-only"));

  // Everything present: nothing reported, nothing fetched.
  calls_.clear();
  ASSERT_TRUE(install().has_value());
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(logs.has("install_all: all companions already on disk; no-op"));
  // The hub's record spans both installs, so a count of one means the second install did not ask
  // again.
  EXPECT_EQ(resolves_of("ae.safetensors"), 1u);
}

TEST_F(FluxCompanions, CancelBeforeAndDuringASlot) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // With the flag set beforehand the install ends before a single request reaches the hub.
  auto r = install(cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CompanionInstallError::cancelled());
  EXPECT_TRUE(hub_.requests_to(FakeHub::Host::hub).empty());

  drip(kTextRepo, "t5xxl_fp8_e4m3fn.safetensors", 400'000);  // about 80 s at this pace
  cancel = std::make_shared<std::atomic<bool>>(false);
  // Set by the hook and read after install() has returned. If the hook never fired it would stay
  // at the clock's epoch, and the elapsed time below would be far too long to pass.
  std::chrono::steady_clock::time_point cancelled_at{};
  r = install(cancel, [&](const Call& c) {
    if (c.slot == Slot::T5xxl && !cancel->load()) {
      cancelled_at = std::chrono::steady_clock::now();
      cancel->store(true);
    }
  });
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  // A cancelled install names no slot, although T5xxl was the one being fetched.
  EXPECT_FALSE(r.error().slot.has_value());
  // The whole body would take well over a minute, so ending within two seconds shows that the flag
  // is honoured during the transfer.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.models() / "ae.safetensors"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.models() / "clip_l.safetensors"));
  EXPECT_FALSE(std::filesystem::exists(home_.models() / "t5xxl_fp8_e4m3fn.safetensors"));
}

TEST_F(FluxCompanions, FailuresNameTheSlot) {
  hub_.trouble(FakeHub::Host::hub, std::string("/") + kTextRepo + "/resolve/main/clip_l.safetensors",
               FakeHub::Trouble::not_found);
  auto r = install();
  ASSERT_FALSE(r.has_value());
  // A not-found answer from the hub is reported as a network failure of the slot being fetched.
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(r.error().slot, Slot::ClipL);
  EXPECT_EQ(r.error().reason(), "network");
  EXPECT_EQ(r.error().hint(), "network");
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.models() / "ae.safetensors"));  // earlier slot kept
  // The install stops at the first slot that fails, so the one after it is never requested.
  EXPECT_EQ(resolves_of("t5xxl_fp8_e4m3fn.safetensors"), 0u);

  struct Case {
    ImageBackendError::Kind kind;
    Kind want;
    const char* reason;
    std::optional<std::string> hint;
  };
  using B = ImageBackendError::Kind;
  // Io becomes DiskFull without a hint. The other rows carry the backend's token as hint, and
  // apart from Network they become InternalError. That includes a backend Cancelled, which does
  // not turn into the installer's own Cancelled kind.
  const Case cases[] = {
      {B::Network, Kind::Network, "network", "network"},
      {B::Io, Kind::DiskFull, "disk_full", std::nullopt},
      {B::InvalidInput, Kind::InternalError, "internal_error", "invalid_input"},
      {B::ChecksumMismatch, Kind::InternalError, "internal_error", "checksum_mismatch"},
      {B::Cancelled, Kind::InternalError, "internal_error", "cancelled"},
  };
  for (const auto& c : cases) {
    const auto e = installer::map_backend_error(Slot::T5xxl, ImageBackendError(c.kind));
    EXPECT_EQ(e.kind, c.want);
    EXPECT_EQ(e.slot, Slot::T5xxl);
    EXPECT_EQ(e.reason(), c.reason);
    EXPECT_EQ(e.hint(), c.hint);
    EXPECT_EQ(e.free_bytes, 0u);
  }
  const auto missing = installer::map_backend_error(Slot::Vae, ImageBackendError::flux_companions_missing("vae"));
  // The message is the bare token, without the list of names the error was built with.
  EXPECT_EQ(missing.message, "flux_companions_missing");
}

TEST_F(FluxCompanions, ADuplicateThatAppearedMeanwhileIsKept) {
  home_.model("clip_l.safetensors");
  home_.model("t5xxl_fp8_e4m3fn.safetensors");
  bool placed = false;
  ASSERT_TRUE(install(nullptr, [&](const Call& c) {
                // Writes once only. Writing on every report would restore the text and hide an
                // install that had replaced it.
                if (c.slot == Slot::Vae && !placed) {
                  placed = true;
                  testing::write_file(home_.models() / "ae.safetensors", "theirs");
                }
              }).has_value());
  EXPECT_EQ(testing::read_file(home_.models() / "ae.safetensors"), "theirs");
  // Only the canonical file is left in the folder besides the other two.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home_.models())) files += entry.is_regular_file();
  // A downloaded copy left beside the canonical file would make this four.
  EXPECT_EQ(files, 3u);
}

TEST_F(FluxCompanions, AFailedMoveFailsTheSlot) {
  home_.model("clip_l.safetensors");
  home_.model("t5xxl_fp8_e4m3fn.safetensors");
  std::filesystem::path from;
  // Stands in for the final move and fails it, keeping the source path so the test can look for
  // the file there. The other two slots are present, so Vae is the only one to fetch.
  image_->flux_rename = [&](const std::filesystem::path& f, const std::filesystem::path&) {
    from = f;
    return std::make_error_code(std::errc::cross_device_link);
  };
  testing::LogCapture logs;
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::InternalError);
  EXPECT_EQ(r.error().slot, Slot::Vae);
  EXPECT_TRUE(logs.has("install_one: rename to canonical filename failed; leaving asset at HF target"));
  // The move started from where the job put the file.
  EXPECT_TRUE(std::filesystem::is_regular_file(from)) << from;
  EXPECT_EQ(from.parent_path(), home_.models());
  // The download is still in the folder, but status looks for the canonical name.
  EXPECT_FALSE(run(status(home_.paths())).vae_installed);
}

TEST_F(FluxCompanions, TwoInstallsAtOnceFetchEachFileOnce) {
  drip(kVaeRepo, "ae.safetensors", 4096);  // long enough for the second to start meanwhile
  // Spawned directly because run() would wait for the first install to end before the second
  // began. Both contexts are built on the same image_, and an empty progress callback is accepted.
  auto a = asio::co_spawn(rt_.executor(),
                          installer::install_all(context(), {}, std::make_shared<std::atomic<bool>>(false)),
                          asio::use_future);
  auto b = asio::co_spawn(rt_.executor(),
                          installer::install_all(context(), {}, std::make_shared<std::atomic<bool>>(false)),
                          asio::use_future);
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  // Both installs succeed on one request per file, so the second makes use of what the first
  // fetched.
  EXPECT_EQ(resolves_of("ae.safetensors"), 1u);
  EXPECT_EQ(resolves_of("clip_l.safetensors"), 1u);
  EXPECT_EQ(resolves_of("t5xxl_fp8_e4m3fn.safetensors"), 1u);
}

}  // namespace
}  // namespace quorva::image::flux_companions

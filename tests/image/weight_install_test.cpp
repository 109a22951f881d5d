/*
 * Runs the installers for the PhotoMaker and IP-Adapter weights against a local fake hub. An
 * install takes the expected digest from the answer to a HEAD request or falls back to a pinned
 * one, and the downloaded file stays in place only if its digest matches. Background kicks go
 * through one state per installer, which knows whether an attempt is in flight and whether a
 * cooldown is running. The tests move that state's clock by hand and wait for in_flight() to clear
 * before they check files, hub requests and log lines.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "image/context.hpp"
#include "image/image_test_home.hpp"
#include "image/ip_adapter.hpp"
#include "image/photomaker.hpp"
#include "image/weight_install.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace wi = quorva::image::weight_install;
namespace pm = quorva::image::photomaker;
namespace ipa = quorva::image::ip_adapter;
using quorva::image::ImageBackendError;
using quorva::testing::ImageHome;
using quorva::testing::FakeHub;
using Kind = ImageBackendError::Kind;
using namespace std::chrono_literals;

namespace {

// Runs the coroutine on the runtime's threads and blocks the test thread until it ends; get()
// rethrows whatever the task threw. Calling this from a runtime thread could block the very thread
// the task needs.
template <class T>
T run(quorva::runtime::IoRuntime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

const std::string kPhotoMakerPath = "/TencentARC/PhotoMaker/resolve/main/photomaker-v1.safetensors";
const std::string kAdapterPath = "/h94/IP-Adapter/resolve/main/models/ip-adapter-plus-face_sd15.safetensors";
const std::string kEncoderPath = "/h94/IP-Adapter/resolve/main/models/image_encoder/model.safetensors";

std::string sha256_hex(const std::string& body) { return quorva::crypto::hex::encode(*quorva::crypto::Sha256::of(body)); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Polls for about ten seconds, 1000 times 10 ms, and looks once more after the last sleep. A
// timeout is only returned as false, so callers have to assert the result themselves.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Time moves only through advance(), which makes cooldowns exact and instant to test. The function
// returned by clock() keeps a pointer to this object, so the object must outlive its use. The
// counter is atomic because background tasks may read it on runtime threads while the test
// advances it.
class FakeClock {
 public:
  wi::AutoInstallState::Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now_.load()); };
  }
  void advance(std::chrono::seconds s) { now_ += s.count(); }

 private:
  std::atomic<std::int64_t> now_{1'000'000};
};

class WeightInstallTest : public ::testing::Test {
 protected:
  // Both install states are put on the fake clock before a test body runs, so no cooldown depends
  // on real time.
  void SetUp() override {
    image_->photomaker_install.set_clock(clock_.clock());
    image_->ip_adapter_install.set_clock(clock_.clock());
  }
  void TearDown() override {
    // A background task may still be finishing against this test's servers.
    wait_until([this] { return !pm_state().in_flight() && !ipa_state().in_flight(); });
  }

  std::string hub_origin() const { return hub_.origin(FakeHub::Host::hub); }
  wi::Sources sources() const {
    wi::Sources s;
    s.hub = hub_.endpoints();
    s.downloads.allow_loopback_http = true;
    s.downloads.connect_timeout = std::chrono::seconds(5);
    return s;
  }
  // The requests to the hub itself as "METHOD path".
  std::vector<std::string> hub_requests() const {
    std::vector<std::string> out;
    for (const auto& r : hub_.requests_to(FakeHub::Host::hub)) out.push_back(r.method + " " + r.path);
    return out;
  }

  wi::AutoInstallState& pm_state() { return image_->photomaker_install; }
  wi::AutoInstallState& ipa_state() { return image_->ip_adapter_install; }

  quorva::image::ImageHandle image_ = quorva::image::make_context();
  ImageHome home_;
  FakeHub hub_;
  FakeClock clock_;
  // Declared last so that it is destroyed first, while the hub, clock and home that running tasks
  // may use still exist.
  quorva::runtime::IoRuntime rt_{2};
};

}  // namespace

TEST(LinkedEtag, OnlySixtyFourHexDigitsAfterQuotesAndSpace) {
  const std::string hex(64, 'a');
  const std::string mixed = std::string(32, 'b') + std::string(32, 'c');
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  // Quotes and spaces are stripped from the ends and letters are lowered; what remains must be
  // exactly 64 hex digits. The W/ prefix isn't stripped, so a weak tag yields nothing, just as 63
  // or 65 digits do.
  const Case cases[] = {
      {hex, hex},
      {fmt::format("\"{}\"", upper(mixed)), mixed},
      {"\" " + hex + " \"", hex},
      {"W/\"" + hex + "\"", std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wi::digest_from_linked_etag(c.value), c.want) << c.value;
  // Both built-in pins count as placeholders, so neither can vouch for a download; an install that
  // has only such a pin depends on the live digest.
  EXPECT_TRUE(wi::is_placeholder_digest(pm::kPinnedSha256));
  EXPECT_TRUE(wi::is_placeholder_digest(ipa::kAdapterPinnedSha256));
  EXPECT_FALSE(wi::is_placeholder_digest(hex));
}

// Local storage trouble such as a full disk becomes Io, and a bad checksum keeps its own kind. The
// rest falls to Network, including WriteFailed and InvalidInput, so that kind doesn't always mean
// a connection problem.
TEST(DownloadErrorMapping, EveryEngineFailureHasItsImageKind) {
  using E = quorva::downloads::types::DownloadError;
  using W = quorva::downloads::types::WriteFailureClass;
  const std::pair<E, Kind> cases[] = {
      {E::DestinationUnavailable(), Kind::Io}, {E::InsufficientDiskSpace(), Kind::Io},
      {E::PathTooLong(), Kind::Io},            {E::NotFound(), Kind::Network},
      {E::Unauthorized(), Kind::Network},      {E::Network("x"), Kind::Network},
      {E::Io("x"), Kind::Io},                  {E::WriteFailed("h", W::DestDirGone), Kind::Network},
      {E::ChecksumMismatch(), Kind::ChecksumMismatch}, {E::InvalidInput(), Kind::Network},
      {E::VerificationFailed("x"), Kind::Network},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(wi::map_download_error(error).kind(), kind) << error.display();
}

TEST_F(WeightInstallTest, TheLiveDigestIsReadOffTheUnfollowedRedirect) {
  const std::string body = "photomaker weights";
  hub_.put(kPhotoMakerPath, {.body = body}, fmt::format("\"{}\"", upper(sha256_hex(body))));
  EXPECT_EQ(run(rt_, pm::fetch_live_sha256(pm::weights_url(sources()), sources())),
            sha256_hex(body));
  EXPECT_THAT(hub_requests(), ::testing::ElementsAre("HEAD " + kPhotoMakerPath));
  EXPECT_TRUE(hub_.file_requests().empty());  // the redirect was not followed

  // Unknown file, no header: none.
  EXPECT_FALSE(run(rt_, pm::fetch_live_sha256(hub_origin() + "/o/r/resolve/main/missing", sources())));
  hub_.put("/o/r/resolve/main/bare", {.body = "x"}, std::nullopt);
  EXPECT_FALSE(run(rt_, pm::fetch_live_sha256(hub_origin() + "/o/r/resolve/main/bare", sources())));
}

TEST_F(WeightInstallTest, PhotoMakerInstallsVerifiedAndReports) {
  const std::string body(300'000, 'p');
  hub_.put(kPhotoMakerPath, {.body = body}, fmt::format("\"{}\"", sha256_hex(body)));
  std::vector<pm::InstallProgress> reports;
  auto done =
      run(rt_, pm::install_v1_with_progress(
                   image_, [&](const pm::InstallProgress& p) { reports.push_back(p); }, sources()));
  ASSERT_TRUE(done) << done.error().token();
  EXPECT_TRUE(pm::is_v1_installed());
  EXPECT_EQ(quorva::testing::read_file(pm::photomaker_v1_path()), body);
  EXPECT_FALSE(fs::exists(pm::photomaker_dir() / "photomaker-v1.download"));
  // Two reports are the least that the checks below need: the one before "done" must carry the
  // full 300000 bytes, so progress can't end short of the file size.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back(), (pm::InstallProgress{"done", 1, 1}));
  EXPECT_EQ(reports[reports.size() - 2].downloaded, body.size());

  // In place: not fetched again.
  reports.clear();
  ASSERT_TRUE(
      run(rt_, pm::install_v1_with_progress(
                   image_, [&](const pm::InstallProgress& p) { reports.push_back(p); }, sources())));
  // A file already in place gives a single "verifying" report and no "done".
  EXPECT_THAT(reports, ::testing::ElementsAre(pm::InstallProgress{"verifying", 1, 1}));
  EXPECT_EQ(hub_.file_requests().size(), 1u);

  ASSERT_TRUE(run(rt_, pm::uninstall_v1()));
  EXPECT_FALSE(pm::is_v1_installed());
  EXPECT_TRUE(run(rt_, pm::uninstall_v1()));  // nothing to remove
}

TEST_F(WeightInstallTest, WithoutALiveDigestThePlaceholderPinRefusesBeforeDownloading) {
  // 63 characters are no digest, so only the placeholder pin is left. The install refuses with
  // Network before any file request, which saves fetching weights that couldn't be verified. An
  // empty progress callback is accepted.
  hub_.put(kPhotoMakerPath, {.body = "weights"}, std::string(63, 'a'));
  auto done = run(rt_, pm::install_v1_with_progress(image_, {}, sources()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::Network);
  EXPECT_TRUE(hub_.file_requests().empty());
  EXPECT_FALSE(pm::is_v1_installed());
}

TEST_F(WeightInstallTest, AWrongDigestIsAMismatchAndNothingStays) {
  // This is a well-formed digest of other content, so the mismatch only shows once the body has
  // been fetched. Neither the final file nor the temporary one may remain afterwards.
  hub_.put(kPhotoMakerPath, {.body = "tampered"}, sha256_hex("genuine"));
  auto done = run(rt_, pm::install_v1_with_progress(image_, {}, sources()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::ChecksumMismatch);
  EXPECT_FALSE(pm::is_v1_installed());
  EXPECT_FALSE(fs::exists(pm::photomaker_dir() / "photomaker-v1.download"));
}

TEST_F(WeightInstallTest, TwoConcurrentInstallsOfOneFileDownloadOnce) {
  const std::string body(100'000, 'w');
  // The 300 ms delay holds the first download open while the second install arrives. Both must
  // succeed, yet the hub may see only one file request.
  hub_.put(kPhotoMakerPath, {.body = body, .delay = 300ms}, sha256_hex(body));
  std::vector<pm::InstallProgress> second;
  auto first = asio::co_spawn(rt_.executor(), pm::install_v1_with_progress(image_, {}, sources()),
                              asio::use_future);
  auto other =
      asio::co_spawn(rt_.executor(),
                     pm::install_v1_with_progress(
                         image_, [&](const pm::InstallProgress& p) { second.push_back(p); }, sources()),
                     asio::use_future);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(other.get());
  EXPECT_EQ(hub_.file_requests().size(), 1u);
  EXPECT_EQ(quorva::testing::read_file(pm::photomaker_v1_path()), body);
}

TEST_F(WeightInstallTest, IpAdapterOneFileFallsBackToItsPinAndSkipsWhatIsInPlace) {
  const std::string adapter = "adapter bytes";
  // 63 characters: no live digest, so the pin decides.
  hub_.put(kAdapterPath, {.body = adapter}, std::string(63, 'f'));
  const auto url = hub_origin() + kAdapterPath;
  auto mismatch =
      run(rt_, ipa::install_one(image_, url, ipa::ip_adapter_plus_face_path(),
                                sha256_hex("other"), "ip-adapter-plus-face", sources()));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), Kind::ChecksumMismatch);
  ASSERT_TRUE(
      run(rt_, ipa::install_one(image_, url, ipa::ip_adapter_plus_face_path(),
                                sha256_hex(adapter), "ip-adapter-plus-face", sources())));
  EXPECT_EQ(quorva::testing::read_file(ipa::ip_adapter_plus_face_path()), adapter);
  // The rejected attempt fetched the file too, so the count is remembered instead of written as a
  // number. The next install passes a digest that doesn't match the file in place and still
  // succeeds without a request: presence decides, and the pin isn't consulted.
  const auto fetched = hub_.file_requests().size();
  ASSERT_TRUE(
      run(rt_, ipa::install_one(image_, url, ipa::ip_adapter_plus_face_path(),
                                sha256_hex("whatever"), "ip-adapter-plus-face", sources())));
  EXPECT_EQ(hub_.file_requests().size(), fetched);
}

TEST_F(WeightInstallTest, IpAdapterKickInstallsOnlyTheMissingFile) {
  quorva::testing::LogCapture logs;
  const std::string adapter = "adapter";
  hub_.put(kAdapterPath, {.body = adapter}, sha256_hex(adapter));
  quorva::testing::write_file(ipa::clip_vision_path(), "encoder already here");
  ipa::maybe_kick_background_install(&rt_, image_, sources());
  // The kick has to mark itself in flight before it returns; otherwise this wait could end before
  // the install had begun.
  ASSERT_TRUE(wait_until([this] { return !ipa_state().in_flight(); }));
  EXPECT_TRUE(ipa::is_installed());
  EXPECT_THAT(hub_.file_requests(), ::testing::ElementsAre(kAdapterPath));
  EXPECT_TRUE(logs.has("IP-Adapter Plus Face SD 1.5 auto-install complete \u2014 SD 1.5 face anchor unlocked"));

  // Both in place: a kick does nothing at all.
  const auto before = hub_requests().size();
  ipa::maybe_kick_background_install(&rt_, image_, sources());
  EXPECT_FALSE(ipa_state().in_flight());
  EXPECT_EQ(hub_requests().size(), before);
  for (const auto& r : hub_requests()) EXPECT_EQ(r.find(kEncoderPath), std::string::npos);
}

// In fake time the kicks come at 0, 299, 300, 600 and 900 s. The one at 299 is still inside the
// 300 s cooldown and starts nothing. Those at 0, 300 and 600 fail, and the last succeeds because
// the hub then serves content that matches its digest.
TEST_F(WeightInstallTest, AFailedBackgroundInstallWaitsOutItsCooldown) {
  quorva::testing::LogCapture logs;
  hub_.put(kPhotoMakerPath, {.body = "tampered"}, sha256_hex("genuine"));
  auto attempts = [&] { return logs.count("starting silent background install of PhotoMaker v1"); };

  pm::maybe_kick_background_install(&rt_, image_, sources());
  ASSERT_TRUE(wait_until([&] { return logs.has(
      "PhotoMaker v1 auto-install failed; anchor falls back to prompt-only (retry after cooldown)"); }));
  ASSERT_TRUE(wait_until([this] { return !pm_state().in_flight(); }));
  EXPECT_EQ(logs.field_of("PhotoMaker v1 auto-install failed; anchor falls back to prompt-only (retry after cooldown)",
                          "reason"),
            "checksum_mismatch");
  EXPECT_EQ(attempts(), 1u);

  clock_.advance(299s);
  pm::maybe_kick_background_install(&rt_, image_, sources());
  EXPECT_FALSE(pm_state().in_flight());
  EXPECT_EQ(attempts(), 1u);

  // The same failure on the retries: said again only ten minutes after its first line, with its count.
  const std::string failed =
      "PhotoMaker v1 auto-install failed; anchor falls back to prompt-only (retry after cooldown)";
  for (std::size_t retry : {2u, 3u}) {
    clock_.advance(retry == 2 ? 1s : 300s);
    pm::maybe_kick_background_install(&rt_, image_, sources());
    // Waiting for the attempt count as well as for idle proves that a new attempt ran, since the
    // state is also idle when a kick is ignored.
    ASSERT_TRUE(wait_until([&] { return attempts() == retry && !pm_state().in_flight(); }));
  }
  const auto lines = logs.with_message(failed);
  // The failures at 0 and 600 s are logged and the one at 300 s is held back. The second line
  // therefore says 2, for those at 300 and 600 together.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(quorva::testing::LogCapture::field(lines[0], "repeated"), "<absent>");
  EXPECT_EQ(quorva::testing::LogCapture::field(lines[1], "repeated"), "2");

  clock_.advance(300s);
  const std::string body = "genuine";
  hub_.put(kPhotoMakerPath, {.body = body}, sha256_hex(body));
  pm::maybe_kick_background_install(&rt_, image_, sources());
  ASSERT_TRUE(wait_until([this] { return !pm_state().in_flight(); }));
  EXPECT_EQ(attempts(), 4u);
  EXPECT_TRUE(pm::is_v1_installed());
  EXPECT_TRUE(logs.has("PhotoMaker v1 auto-install complete \u2014 face anchor unlocked"));
  // A success ends the run of failures and reports its length: three failed attempts, including
  // the one that got no line of its own.
  EXPECT_EQ(logs.field_of("PhotoMaker v1 auto-install failures cleared", "occurrences"), "3");
}

TEST_F(WeightInstallTest, AKickWithoutARunTimeStartsNothingAndStaysIdle) {
  hub_.put(kPhotoMakerPath, {.body = "x"}, sha256_hex("x"));
  pm::maybe_kick_background_install(nullptr, image_, sources());
  ipa::maybe_kick_background_install(nullptr, image_, sources());
  EXPECT_FALSE(pm_state().in_flight());
  EXPECT_TRUE(hub_requests().empty());
  // Idle, not failed: the next kick with a run time starts at once.
  pm::maybe_kick_background_install(&rt_, image_, sources());
  // The clock hasn't moved since the kicks without a runtime, so a cooldown started by them would
  // keep this install from ever happening.
  ASSERT_TRUE(wait_until([this] { return pm::is_v1_installed() && !pm_state().in_flight(); }));
}

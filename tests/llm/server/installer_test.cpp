/*
 * Runs the engine installer from asset choice to unpacked program against a fake release host, and
 * checks the result from four sides: the files on disk, the app events, the progress callback and
 * the log fields. InstallerTest holds the host, the temporary home and the recorders; a test
 * serves an archive, adjusts the Endpoints it gets back and calls install_with. Request lists,
 * events and progress pile up over a test, so tests that install repeatedly compare counts taken
 * before and after. The later tests call the path search, the backend choice and the archive
 * readers directly, without a host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "llm/server/installer.hpp"
#include "llm/server/installer_archive.hpp"
#include "runtime/coro_util.hpp"
#include "support/archive_builder.hpp"
#include "support/gpu_tools.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/recording_app_handle.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

namespace quorva::llm::server::installer {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::FakeReleaseHost;
using testing::read_file;
using testing::run_coro;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Must stay above kTop: strings at namespace scope are constructed in the order they are written,
// and kTop is built from this one.
const std::string kTag = "b9019";
// Ends in a slash so that entry names can be appended as they are: kTop + "llama-cli" is
// llama-b9019/llama-cli.
const std::string kTop = "llama-" + kTag + "/";

std::string release_path(const std::string& asset) { return "/ggml-org/llama.cpp/releases/download/" + kTag + "/" + asset; }

// Random bytes hardly compress, so 600 * 1024 of them still make an archive of about 600 KiB,
// where a run of equal bytes would shrink to almost nothing and arrive in one piece. The fixed
// seed gives the same bytes, and so the same digest, on each run.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The layout of a real Linux release tarball: one top folder, the program with its shared libraries beside
// it, a soname link. The large library makes the download span many chunks.
std::vector<ArchiveEntry> release_layout(const std::string& top = kTop) {
  return {
      ArchiveEntry::dir(top),
      ArchiveEntry::file(top + "llama-server", "#!/bin/sh\nexit 0\n", 0755),
      ArchiveEntry::file(top + "llama-cli", "#!/bin/sh\nexit 0\n", 0755),
      ArchiveEntry::file(top + "libllama.so.0", "libllama"),
      ArchiveEntry::symlink(top + "libllama.so", "libllama.so.0"),
      ArchiveEntry::file(top + "libggml-vulkan.so", noise(600 * 1024, 7)),
      ArchiveEntry::file(top + "libggml-cpu-haswell.so", "cpu"),
      ArchiveEntry::file(top + "LICENSE", "MIT"),
  };
}

// Compares the serialized JSON text, so a change in key order or spacing counts as a difference
// too.
bool same_payload(const testing::RecordingAppHandle::Event& e, const ProgressPayload& p) {
  return e.name == events::kEngineInstallProgress && e.payload == p.to_json();
}

class InstallerTest : public ::testing::Test {
 protected:
  // Points all outside contacts of an install at the fixture: both host addresses, the install
  // root, the program folder and the GPU tools. The rocm asset keeps its default, so a test that
  // wants that backend sets ep.rocm itself.
  Endpoints endpoints(const ReleaseAsset& vulkan) const {
    Endpoints ep;
    ep.download_base = host_.base_url();
    ep.api_base = host_.api_url();
    // The fake host speaks plain http. With this switch off the same install ends as a network
    // failure, which TransferFailuresAreNetworkFailures relies on.
    ep.allow_loopback_http = true;
    // Cases that install twice in a row with one record; the back-off has tests of its own.
    ep.backoff_initial = std::chrono::milliseconds{0};
    ep.install_root = root();
    ep.program_dir = program_dir_.path();
    ep.hardware = tools_.endpoints();
    ep.vulkan = vulkan;
    return ep;
  }
  // Serves `bytes` as the Vulkan asset `name` and answers endpoints with its digest.
  Endpoints serve(const std::string& name, const std::string& bytes, FakeReleaseHost::Asset extra = {}) {
    // Overwrites whatever body the caller put in `extra`; callers use that argument for transfer
    // behaviour such as content_length or cut_after.
    extra.body = bytes;
    host_.add_asset(release_path(name), extra);
    return endpoints({name, testing::sha256_hex(bytes)});
  }

  // Drives the coroutine to its end before returning, so the events and files can be checked
  // straight away. The default stop token has no source behind it and can't ask for a stop.
  std::expected<void, InstallFailure> install_with(const Endpoints& ep, std::stop_token stop = {}) {
    return run_coro(install(app_, ep, [this](const ProgressPayload& p) { progress_.push_back(p); }, stop));
  }

  fs::path root() const { return home_.app_data() / "llama"; }
  // What an install leaves beside the install root besides the root itself: nothing.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload a missing parent folder gives an empty range instead of an
    // exception, so a test whose install created nothing gets an empty list.
    for (const auto& e : fs::directory_iterator(root().parent_path(), ec))
      if (e.path().filename().string().starts_with(".llama-install-")) names.push_back(e.path().filename());
    return names;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : app_->events()) names.push_back(e.name);
    return names;
  }
  // Looks at the last event, so it can be called after each of several installs in one test. It
  // covers the three places where a reason must agree: the event payload, the log line and, by way
  // of the argument, the returned error.
  void expect_failed(InstallFailure reason) {
    // Guards the back() calls below, which are undefined on an empty list. A failed ASSERT leaves
    // this helper, not the test that called it.
    ASSERT_FALSE(app_->events().empty());
    EXPECT_EQ(app_->events().back().name, events::kEngineInstallFailed);
    EXPECT_EQ(app_->events().back().payload, "{\"reason\":\"" + std::string(code(reason)) + "\"}");
    EXPECT_THAT(leftovers(), IsEmpty());
    EXPECT_EQ(logs_.field_of("engine install failed", "reason"), std::string(code(reason)));
  }

  // Keeps a ROCM_PATH of the machine running the tests from swaying the backend choice. Being the
  // first member, it is in force before the others are constructed and until they are gone.
  testing::ScopedEnv no_rocm_{"ROCM_PATH", std::nullopt};
  testing::TempHome home_;
  testing::TempDir program_dir_;
  // Holds no tool until a test installs one; the hardware probe is pointed here through
  // endpoints().
  testing::GpuToolDir tools_;
  FakeReleaseHost host_;
  std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>();
  std::vector<ProgressPayload> progress_;
  testing::LogCapture logs_;
};

TEST_F(InstallerTest, ReleaseTarballInstallsThroughTheStorageRedirect) {
  const std::string archive = testing::build_tar_gz(release_layout());
  auto ep = serve(std::string(kVulkanAssetName), archive);
  // The digest is compared ignoring letter case.
  for (auto& c : ep.vulkan.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Whatever an older install left is replaced.
  write_file(root() / "stale.txt", "old");

  ASSERT_TRUE(install_with(ep));

  // Followed the 302 to the storage host once, with our user agent on both hops.
  EXPECT_THAT(host_.download_requests(), ElementsAre(release_path(std::string(kVulkanAssetName))));
  // The release host answers with a redirect and the archive itself comes from the storage host,
  // so each successful download shows up once in both lists.
  EXPECT_EQ(host_.storage_requests().size(), 1u);
  for (const auto& ua : host_.user_agents()) EXPECT_EQ(ua, "QuorvaDesktop/0.1.0-alpha.1");

  // The top folder is gone; the program sits with its libraries, the soname link kept as a link.
  const fs::path program = root() / "llama-server";
  EXPECT_EQ(binary_path(ep), program);
  EXPECT_TRUE(run_coro(is_installed(ep)));
  struct stat st {};
  // stat follows links and the mask 07777 includes the set-id and sticky bits, so comparing with
  // 0755 also shows that none of those bits is set.
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_symlink(root() / "libllama.so"));
  EXPECT_EQ(fs::read_symlink(root() / "libllama.so"), "libllama.so.0");
  // Reading through the link shows that its relative target still resolves now that the top folder
  // has been dropped.
  EXPECT_EQ(read_file(root() / "libllama.so"), "libllama");
  EXPECT_EQ(read_file(root() / "LICENSE"), "MIT");
  EXPECT_FALSE(fs::exists(root() / "stale.txt"));
  EXPECT_FALSE(fs::exists(root() / kTop));
  EXPECT_THAT(leftovers(), IsEmpty());

  // Progress: (0, downloading), rising whole percents below 100, then the three fixed steps and "done".
  const auto events = app_->events();
  // Four fixed progress reports and "done" make five; the sixth is at least one percent in
  // between.
  ASSERT_GE(events.size(), 6u);
  // The closing "done" event has no counterpart in the callback, hence one event more than
  // payloads.
  ASSERT_EQ(progress_.size(), events.size() - 1);
  for (std::size_t i = 0; i < progress_.size(); ++i) EXPECT_TRUE(same_payload(events[i], progress_[i])) << i;
  EXPECT_EQ(progress_.front(), (ProgressPayload{0, Stage::downloading}));
  // Index of the first of the three closing reports. With 20 payloads it is 17, and the percents
  // sit at 1 to 16. Requiring more than 3 therefore asks for at least three percents between the
  // opening 0 and the verifying step.
  const std::size_t tail = progress_.size() - 3;
  EXPECT_GT(tail, 3u) << "the download should report several percents";
  for (std::size_t i = 1; i < tail; ++i) {
    EXPECT_EQ(progress_[i].stage, Stage::downloading);
    EXPECT_LE(progress_[i].percent, 99);
    // The first percent is not compared with the opening report, so a first value of 0 is
    // accepted; from the second on, each must be higher than the one before, which rules out
    // repeats.
    if (i > 1) {
      EXPECT_GT(progress_[i].percent, progress_[i - 1].percent);
    }
  }
  EXPECT_EQ(progress_[tail], (ProgressPayload{100, Stage::verifying}));
  EXPECT_EQ(progress_[tail + 1], (ProgressPayload{0, Stage::extracting}));
  EXPECT_EQ(progress_[tail + 2], (ProgressPayload{100, Stage::starting}));
  EXPECT_EQ(events.back().name, events::kEngineInstallDone);
  EXPECT_EQ(events.back().payload, "{}");
  EXPECT_EQ(events[tail].payload, "{\"percent\":100,\"stage\":\"verifying\"}");

  // No GPU tool was installed in tools_, and without a ROCm driver the choice is Vulkan.
  EXPECT_EQ(logs_.field_of("engine install picked backend", "backend"), "Vulkan");
  EXPECT_EQ(logs_.field_of("engine archive downloaded", "bytes"), std::to_string(archive.size()));
  EXPECT_EQ(logs_.field_of("engine install complete", "stage"), "done");
}

TEST_F(InstallerTest, LegacyZipWithoutContentLengthInstallsUnderBuildBin) {
  // `build/` is a lone top folder as well, but it stays in place here, unlike the one in the
  // tarball above; binary_path then finds the program through the build/bin layout.
  const std::string archive = testing::build_zip({
      ArchiveEntry::dir("build/"),
      ArchiveEntry::dir("build/bin/"),
      ArchiveEntry::file("build/bin/llama-server", "#!/bin/sh\n", 0755),
      ArchiveEntry::file("build/bin/libllama.so.0", "lib"),
      ArchiveEntry::symlink("build/bin/libllama.so", "libllama.so.0"),
      ArchiveEntry::file("build/bin/libggml.so", noise(200 * 1024, 3)),
  });
  // Without a Content-Length there is no total to take a percentage of, which is why the progress
  // list below is exact although the body is 200 KiB of noise.
  const auto ep = serve("llama-b6795-bin-ubuntu-vulkan-x64.zip", archive, {.content_length = false});

  ASSERT_TRUE(install_with(ep));

  EXPECT_EQ(binary_path(ep), root() / "build/bin/llama-server");
  EXPECT_EQ(fs::read_symlink(root() / "build/bin/libllama.so"), "libllama.so.0");
  // Without a size only the fixed steps are reported.
  EXPECT_THAT(progress_, ElementsAre(ProgressPayload{0, Stage::downloading}, ProgressPayload{100, Stage::verifying},
                                     ProgressPayload{0, Stage::extracting}, ProgressPayload{100, Stage::starting}));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(InstallerTest, RocmHostFetchesTheRocmAsset) {
  // This rocm-smi makes the probe report a discrete AMD GPU with the rocm driver, the one pair for
  // which choose_backend answers Rocm.
  tools_.install("rocm-smi", "rocm-two-gpus");
  const std::string archive = testing::build_tar_gz(release_layout());
  host_.add_asset(release_path(std::string(kRocmAssetName)), {.body = archive});
  // Nothing is served under this name, so an install that picked Vulkan would get a 404 and fail
  // as a network failure.
  auto ep = endpoints({"unused.tar.gz", std::string(64, '0')});
  ep.rocm = {std::string(kRocmAssetName), testing::sha256_hex(archive)};

  ASSERT_TRUE(install_with(ep));
  EXPECT_THAT(host_.download_requests(), ElementsAre(release_path(std::string(kRocmAssetName))));
  EXPECT_EQ(logs_.field_of("engine install picked backend", "backend"), "Rocm");
  EXPECT_EQ(logs_.field_of("engine install picked backend", "amd_driver"), "rocm");
}

TEST_F(InstallerTest, DigestMismatchFailsAndKeepsNothing) {
  const std::string archive = testing::build_tar_gz(release_layout());
  host_.add_asset(release_path(std::string(kVulkanAssetName)), {.body = archive});
  std::string wrong = testing::sha256_hex(archive);
  // Changes one digit and keeps the text a full hexadecimal digest. A malformed pin would be
  // passed over in favour of the release listing, and the test would no longer reach the
  // comparison after the download.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const auto ep = endpoints({std::string(kVulkanAssetName), wrong});

  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::checksum_mismatch));
  expect_failed(InstallFailure::checksum_mismatch);
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(logs_.has("engine archive sha256 mismatch; aborting"));
  // With nothing installed, binary_path still answers with the default place, so its result alone
  // does not say that the program exists; is_installed does.
  EXPECT_EQ(binary_path(ep), root() / "llama-server");
  EXPECT_FALSE(run_coro(is_installed(ep)));
}

TEST_F(InstallerTest, PinnedDigestWinsWithoutAskingTheListing) {
  // No release is added to the host, so an install that asked for the listing would fail and also
  // leave a request in api_requests().
  const auto ep = serve(std::string(kVulkanAssetName), testing::build_tar_gz(release_layout()));
  ASSERT_TRUE(install_with(ep));
  EXPECT_THAT(host_.api_requests(), IsEmpty());
  EXPECT_EQ(logs_.field_of("engine archive digest", "source"), "pinned");
  EXPECT_EQ(logs_.field_of("engine archive digest", "asset"), std::string(kVulkanAssetName));
}

TEST_F(InstallerTest, UnpinnedDigestComesFromTheReleaseListing) {
  // The shipped pins stay placeholders until they are filled in; those, and any text that is not a full
  // hexadecimal digest, send the install to the listing of the pinned tag. Without a usable digest there,
  // nothing is downloaded.
  using Digest = FakeReleaseHost::Digest;
  const std::string archive = testing::build_tar_gz(release_layout());
  const std::string name(kVulkanAssetName);
  // Each case sets what the pin holds and what the listing publishes. The 63 letters are one short
  // of a digest and the 64 letters "g" are not hexadecimal, so neither counts as a pin. "wrong" is
  // the one failure that downloads: the listed digest is well formed, so the mismatch shows up
  // once the archive has been hashed.
  struct Case {
    const char* label;
    std::string pin;
    std::vector<FakeReleaseHost::ReleaseAsset> listed;  // paths filled in below
    std::optional<InstallFailure> failure;
    bool downloads;
  } cases[] = {
      {"good", std::string(kVulkanAssetSha256), {{name, "", Digest::right}}, std::nullopt, true},
      {"short pin, good", std::string(63, 'a'), {{"other.zip", "", Digest::null}, {name, "", Digest::right}}, std::nullopt, true},
      {"null", std::string(64, 'g'), {{name, "", Digest::null}}, InstallFailure::checksum_mismatch, false},
      {"absent", "", {{name, "", Digest::absent}}, InstallFailure::checksum_mismatch, false},
      {"malformed", "", {{name, "", Digest::malformed}}, InstallFailure::checksum_mismatch, false},
      {"name null", "", {{std::nullopt, "", Digest::right}}, InstallFailure::checksum_mismatch, false},
      {"asset missing", "", {{"llama-b9019-bin-ubuntu-x64.tar.gz", "", Digest::right}}, InstallFailure::checksum_mismatch, false},
      {"wrong", "", {{name, "", Digest::wrong}}, InstallFailure::checksum_mismatch, true},
  };
  // A tag of its own for each case, from b9100 upwards, keeps the asset and the listing of one
  // case from answering the next.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tag = "b" + std::to_string(9100 + n++);
    const std::string path = "/ggml-org/llama.cpp/releases/download/" + tag + "/" + name;
    host_.add_asset(path, {.body = archive});
    for (auto& a : c.listed) a.path = path;
    host_.add_release("ggml-org/llama.cpp", tag, c.listed);
    auto ep = endpoints({name, c.pin});
    ep.tag = tag;
    // The host keeps its request lists for the whole test, so each case is judged by what it adds
    // to them.
    const auto downloads_before = host_.download_requests().size();
    const auto api_before = host_.api_requests().size();
    // Lets the log checks below see this case's lines alone; without it, an earlier case could
    // satisfy them.
    logs_.clear();

    const auto result = install_with(ep);
    if (c.failure) {
      EXPECT_EQ(result, std::unexpected(*c.failure));
      expect_failed(*c.failure);
    } else {
      EXPECT_TRUE(result);
      EXPECT_EQ(logs_.field_of("engine archive digest", "source"), "release listing");
    }
    // Turns "the list grew" into a bool, so the same line checks both that a download happened and
    // that none did.
    EXPECT_EQ(host_.download_requests().size() > downloads_before, c.downloads);
    // Exactly one listing request per install, whether it succeeds or not. It is an ASSERT because
    // the back() calls below need an entry to look at.
    ASSERT_EQ(host_.api_requests().size(), api_before + 1);
    EXPECT_EQ(host_.api_requests().back(), "/repos/ggml-org/llama.cpp/releases/tags/" + tag);
    EXPECT_EQ(host_.api_accepts().back(), "application/vnd.github+json");
    EXPECT_EQ(host_.api_user_agents().back(), "QuorvaDesktop/0.1.0-alpha.1");
  }
  // The log was last cleared at the start of the "wrong" case, so this line comes from that
  // install.
  EXPECT_TRUE(logs_.has("engine archive sha256 mismatch; aborting"));
  EXPECT_TRUE(pinned_asset(InstallBackend::Vulkan).name == kVulkanAssetName);
}

TEST_F(InstallerTest, AnUnreachableListingIsANetworkFailure) {
  const std::string name(kVulkanAssetName);
  // The asset and its release are both in place, so the failure in each case comes from its setup
  // and not from something absent on the host.
  host_.add_asset(release_path(name), {.body = testing::build_tar_gz(release_layout())});
  host_.add_release("ggml-org/llama.cpp", kTag, {{name, release_path(name)}});
  // The order matters. "no such tag" runs before a limit is set, since it should meet an ordinary
  // 404; the limits are not lifted afterwards, so the cases after them point api_base elsewhere.
  // The arguments of set_rate_limit are the requests left, the status of a refusal and the reset
  // time in Unix seconds, here far in the future.
  struct Case {
    const char* label;
    std::function<void(Endpoints&)> setup;
  } cases[] = {
      {"no such tag", [](Endpoints& ep) { ep.tag = "b1"; }},
      {"rate limited, 403", [&](Endpoints&) { host_.set_rate_limit(0, 403, 2'000'000'000); }},
      {"rate limited, 429", [&](Endpoints&) { host_.set_rate_limit(0, 429, 2'000'000'000); }},
      {"closed port", [](Endpoints& ep) { ep.api_base = "http://127.0.0.1:1"; }},
      {"no release there", [&](Endpoints& ep) { ep.api_base = host_.base_url(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh endpoints for each case, so an api_base or tag changed by one setup does not reach the
    // next.
    auto ep = endpoints({name, ""});
    c.setup(ep);
    EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
    expect_failed(InstallFailure::network);
    EXPECT_FALSE(fs::exists(root()));
  }
  // The digest has to be known before the transfer starts, so a failed listing means the storage
  // host is not contacted at all.
  EXPECT_THAT(host_.storage_requests(), IsEmpty());
  EXPECT_EQ(logs_.field_of("engine release listing unavailable", "status"), "404");
}

// One section of the checkout's README ("## <heading>" up to the next "## "), its lines joined with single
// spaces so a claim reads the same however the paragraph is wrapped.
std::string readme_section(std::string_view heading) {
  const std::string text = read_file(testing::test_source_dir().parent_path() / "README.md");
  // The line breaks on both sides make the whole line match: neither a longer heading that starts
  // the same way nor a "### " subheading is taken for this one.
  const std::string head = "\n## " + std::string(heading) + "\n";
  const auto start = text.find(head);
  // A renamed or removed heading gives an empty string, which the caller turns into a test failure
  // through ASSERT_FALSE.
  if (start == std::string::npos) return {};
  const auto body = start + head.size();
  // Subheadings stay part of the section, because "\n### " does not contain "\n## ". When no
  // heading follows, the section runs to the end of the text.
  const auto end = text.find("\n## ", body);
  std::string joined;
  bool space = false;
  for (char c : text.substr(body, end == std::string::npos ? std::string::npos : end - body)) {
    // A run of spaces and line breaks is remembered as one pending space, written when the next
    // character arrives. "\n a\n  b \n" becomes "a b": the leading run is dropped because `joined`
    // is still empty, the trailing one because nothing follows it.
    if (c == '\n' || c == ' ') {
      space = !joined.empty();
      continue;
    }
    if (space) joined.push_back(' ');
    space = false;
    joined.push_back(c);
  }
  return joined;
}

// What the README tells a newcomer about the engine install, each claim beside the install that shows it. A
// change to either side without the other fails here.
TEST_F(InstallerTest, TheReadmeSaysWhatTheInstallerAccepts) {
  using Digest = FakeReleaseHost::Digest;
  // The headings and sentences here are matched word for word against the README, so rewording
  // either side means changing both.
  const std::string engine = readme_section("The language-model engine");
  const std::string limits = readme_section("What it does not do");
  ASSERT_FALSE(engine.empty());
  ASSERT_FALSE(limits.empty());
  EXPECT_NE(limits.find("accepted only with a SHA-256 digest: the one pinned in the source, else the one the "
                        "release listing publishes; with neither, the install is refused rather than run unchecked"),
            std::string::npos)
      << limits;
  // "while a pin is empty, as in the tree": the shipped pins are empty.
  EXPECT_EQ(kRocmAssetSha256, "");
  EXPECT_EQ(kVulkanAssetSha256, "");

  const std::string name(kVulkanAssetName);
  const std::string archive = testing::build_tar_gz(release_layout());
  // A full digest with its first digit changed, so that it counts as a pin and fails at the
  // comparison.
  std::string wrong = testing::sha256_hex(archive);
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Ties one README sentence to an install that acts it out. In the first claim the pin is right
  // while the listing has no digest, and in the last the pin is wrong while the listing is right:
  // together they show that a pin settles the matter and the listing neither helps nor hinders.
  struct Claim {
    std::string sentence;
    std::string pin;
    std::optional<Digest> listed;  // none: the listing cannot be reached
    std::optional<InstallFailure> failure;
    bool asks_listing;
    bool downloads;
  } claims[] = {
      {"The installer takes the digest pinned in `src/llm/server/installer.hpp`", testing::sha256_hex(archive),
       Digest::null, std::nullopt, false, true},
      {"while a pin is empty, as in the tree, it takes the digest that the pinned tag's release listing publishes "
       "for that archive",
       "", Digest::right, std::nullopt, true, true},
      {"The install is refused before anything is downloaded only when there is neither a pin nor a digest in the "
       "listing, with the reason \"checksum_mismatch\".",
       "", Digest::absent, InstallFailure::checksum_mismatch, true, false},
      {"When the listing cannot be fetched (no network, an unknown tag, a rate limit), the install fails with the "
       "reason \"network\".",
       "", std::nullopt, InstallFailure::network, true, false},
      {"An archive whose digest differs fails with \"checksum_mismatch\" and is deleted.", wrong, Digest::right,
       InstallFailure::checksum_mismatch, false, true},
  };
  int n = 0;
  for (const auto& c : claims) {
    SCOPED_TRACE(c.sentence);
    EXPECT_NE(engine.find(c.sentence), std::string::npos) << engine;
    // Tags from b9200 upwards, one per claim, so no claim finds the asset or listing of another.
    const std::string tag = "b" + std::to_string(9200 + n++);
    const std::string path = "/ggml-org/llama.cpp/releases/download/" + tag + "/" + name;
    host_.add_asset(path, {.body = archive});
    auto ep = endpoints({name, c.pin});
    ep.tag = tag;
    // A claim without a listing points at a loopback port where no server is expected, which
    // stands for a host that cannot be reached.
    if (c.listed)
      host_.add_release("ggml-org/llama.cpp", tag, {{name, path, *c.listed}});
    else
      ep.api_base = "http://127.0.0.1:1";
    const auto api_before = host_.api_requests().size();
    const auto downloads_before = host_.download_requests().size();
    logs_.clear();

    const auto result = install_with(ep);
    if (c.failure) {
      EXPECT_EQ(result, std::unexpected(*c.failure));
      expect_failed(*c.failure);
      EXPECT_FALSE(fs::exists(root()));
    } else {
      EXPECT_TRUE(result);
      EXPECT_TRUE(run_coro(is_installed(ep)));
      // Clears the finished install so that the next failing claim can check that no root exists;
      // otherwise the tree from this one would still be there.
      fs::remove_all(root());
    }
    // A listing out of reach counts no request; the others are asked only without a pin.
    if (c.listed) {
      EXPECT_EQ(host_.api_requests().size() > api_before, c.asks_listing);
    }
    EXPECT_EQ(host_.download_requests().size() > downloads_before, c.downloads);
  }
}

TEST_F(InstallerTest, AFailureIsWaitedOutDoublingTheWait) {
  using namespace std::chrono_literals;
  const std::string name(kVulkanAssetName);
  // One object serves all installs of this test, because the wait is kept in ep.backoff and
  // carries over from call to call even though install_with takes ep as const.
  auto ep = endpoints({name, ""});
  // Waits far longer than any step here takes, ended by hand: a slow machine cannot outlast one.
  ep.backoff_initial = 30s;
  // Chosen to sit below twice the initial wait: after the second failure 30 s doubles to 60 s and
  // is cut to 50 s, which the log shows as 50000 ms.
  ep.backoff_max = 50s;
  // Moves the deadline to the present under the back-off's own mutex and leaves the doubled wait
  // untouched, so the next failure still builds on it. Calling it with no wait pending fails the
  // test.
  const auto end_the_wait = [&] {
    std::lock_guard lock(ep.backoff->mutex);
    ASSERT_TRUE(ep.backoff->until);
    ep.backoff->until = std::chrono::steady_clock::now();
  };

  // No release yet: a network failure, then the same answer at once without a request or an event.
  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  // Same result as the line above but from memory: the request count stays at 1 and the app
  // receives no second failure event.
  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  EXPECT_EQ(host_.api_requests().size(), 1u);
  EXPECT_THAT(event_names(), ElementsAre(events::kEngineInstallFailed));
  EXPECT_EQ(logs_.field_of("engine install backing off", "wait_ms"), "30000");

  end_the_wait();
  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  EXPECT_EQ(host_.api_requests().size(), 2u);
  // Doubled, but no more than the most.
  EXPECT_EQ(testing::LogCapture::field(logs_.with_message("engine install backing off").back(), "wait_ms"), "50000");
  // Shows that the capped wait blocks as well: the answer is immediate and the count stays at 2.
  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  EXPECT_EQ(host_.api_requests().size(), 2u);

  // The release appears; once the wait is over the install goes through and the wait starts over.
  host_.add_asset(release_path(name), {.body = testing::build_tar_gz(release_layout())});
  host_.add_release("ggml-org/llama.cpp", kTag, {{name, release_path(name)}});
  // Although the release could now be fetched, the remembered failure is returned until the
  // deadline passes; the host is not asked whether things have improved.
  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network)) << "still waiting";
  end_the_wait();
  EXPECT_TRUE(install_with(ep));
  EXPECT_EQ(host_.api_requests().size(), 3u);
  // A success wipes the whole state: the remembered failure, the deadline and the doubled wait. If
  // `next` were kept, a later failure would start from the long wait instead of the initial one.
  EXPECT_TRUE(ep.backoff->last == std::nullopt && !ep.backoff->until);
  EXPECT_EQ(ep.backoff->next, 0ms);
}

TEST_F(InstallerTest, ARateLimitIsWaitedOutUntilItsReset) {
  using namespace std::chrono_literals;
  const std::string name(kVulkanAssetName);
  host_.add_asset(release_path(name), {.body = testing::build_tar_gz(release_layout())});
  host_.add_release("ggml-org/llama.cpp", kTag, {{name, release_path(name)}});
  // Cut to whole seconds, so the reset at now + 2 lies between one and two seconds ahead. A start
  // at 100.9 gives 100 and a reset at 102, still 1.1 s away and well beyond the 50 ms sleep below.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  host_.set_rate_limit(0, 429, now + 2);
  auto ep = endpoints({name, ""});
  ep.backoff_initial = 1ms;  // the reset, not the back-off, decides

  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  // Long enough for the 1 ms back-off to run out. That the next call is still answered without a
  // request shows that the reset time is what holds it back.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  EXPECT_EQ(host_.api_requests().size(), 1u);

  // Gives the host 60 requests again before the wait ends, so the next call that does ask gets its
  // listing.
  host_.set_rate_limit(60, 403, now + 3600);
  // Polls the system clock, the one the reset time is expressed in, instead of sleeping for a
  // fixed two seconds.
  while (std::chrono::system_clock::now() < std::chrono::system_clock::time_point(std::chrono::seconds(now + 2)))
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(install_with(ep));
  EXPECT_EQ(host_.api_requests().size(), 2u);
}

TEST_F(InstallerTest, MissingAssetFailsAsNetworkBeforeAnyProgress) {
  // The pin has the form of a digest, so the listing is skipped and the first request is the
  // download itself, which gets the 404. Progress starts after that answer, which is why the
  // failure is the sole event.
  const auto ep = endpoints({std::string(kVulkanAssetName), std::string(64, 'a')});

  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  expect_failed(InstallFailure::network);
  EXPECT_THAT(event_names(), ElementsAre(events::kEngineInstallFailed));
  EXPECT_THAT(host_.storage_requests(), IsEmpty());
  EXPECT_EQ(logs_.field_of("engine archive download failed", "status"), "404");
}

TEST_F(InstallerTest, TransferFailuresAreNetworkFailures) {
  const std::string archive = testing::build_tar_gz(release_layout());
  // Each case serves its archive under a name of its own, so a redirect set for one does not
  // affect another. The setups replace the whole Endpoints object, as serve() builds a new one;
  // changes to it must come after that call.
  struct Case {
    const char* label;
    std::function<void(Endpoints&)> setup;
  } cases[] = {
      {"body cut short",
       [&](Endpoints& ep) { ep = serve("cut.tar.gz", archive, {.cut_after = archive.size() / 2}); }},
      {"endless redirects",
       [&](Endpoints& ep) {
         ep = serve("loop.tar.gz", archive);
         host_.set_redirect(release_path("loop.tar.gz"), host_.base_url() + release_path("loop.tar.gz"));
       }},
      {"redirect to a file",
       [&](Endpoints& ep) {
         ep = serve("file.tar.gz", archive);
         host_.set_redirect(release_path("file.tar.gz"), "file:///etc/passwd");
       }},
      {"plain http without the test switch",
       [&](Endpoints& ep) {
         ep = serve("plain.tar.gz", archive);
         ep.allow_loopback_http = false;
       }},
      {"stopped", [&](Endpoints& ep) { ep = serve("stopped.tar.gz", archive); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Endpoints ep;
    c.setup(ep);
    std::stop_source stop;
    // The stop is requested before the install begins, so the outcome does not depend on how far a
    // transfer gets.
    if (std::string_view(c.label) == "stopped") stop.request_stop();
    EXPECT_EQ(install_with(ep, stop.get_token()), std::unexpected(InstallFailure::network));
    expect_failed(InstallFailure::network);
    EXPECT_FALSE(fs::exists(root()));
  }
  // At most ten redirects are followed: eleven requests of the looping asset.
  std::size_t loops = 0;
  // A comparison adds 1 or 0, which counts the requests for the looping asset among those of all
  // cases.
  for (const auto& p : host_.download_requests()) loops += p == release_path("loop.tar.gz");
  EXPECT_EQ(loops, 11u);
  EXPECT_EQ(host_.refused_credentials(), 0);
}

TEST_F(InstallerTest, CredentialsStayWithTheReleaseHost) {
  auto ep = serve(std::string(kVulkanAssetName), testing::build_tar_gz(release_layout()));
  // The storage host refuses a request that carries an Authorization header, as the real one does.
  ep.download_base = "http://user:secret@" + host_.base_url().substr(std::string("http://").size());

  ASSERT_TRUE(install_with(ep));
  // One request with credentials reached the release host and none was refused by the storage
  // host, so the header was sent on the first hop and dropped on the second.
  EXPECT_EQ(host_.download_credentials(), 1);
  EXPECT_EQ(host_.refused_credentials(), 0);
  EXPECT_EQ(host_.storage_requests().size(), 1u);
}

TEST_F(InstallerTest, HostileArchiveIsRefusedAndTheOldRootKept) {
  // Inside the unpacked tree, but outside the top folder that becomes the install root.
  auto entries = release_layout();
  // While unpacking, llama-b9019/libevil.so points to a file next to llama-b9019, still inside the
  // unpacked tree. Once that folder becomes the install root, the same link would lead to a file
  // beside the root, so checking against the unpack folder alone would let it through.
  entries.push_back(ArchiveEntry::symlink(kTop + "libevil.so", "../outside"));
  const auto ep = serve(std::string(kVulkanAssetName), testing::build_tar_gz(entries));
  // Shows that the old root is replaced after the new tree has passed its checks: had it been
  // removed first, this file would be gone.
  write_file(root() / "keep.txt", "old");

  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::extract_failed));
  expect_failed(InstallFailure::extract_failed);
  EXPECT_EQ(read_file(root() / "keep.txt"), "old");
  EXPECT_FALSE(fs::exists(root() / "llama-server"));
}

TEST_F(InstallerTest, ArchiveWithoutTheProgramFails) {
  // The archive is well formed and unpacks; what fails is the search for llama-server afterwards.
  // This is reported with the same reason as a broken archive, and the log line tells the two
  // apart.
  const auto ep = serve(std::string(kVulkanAssetName),
                        testing::build_tar_gz({ArchiveEntry::dir(kTop), ArchiveEntry::file(kTop + "llama-cli", "x")}));

  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::extract_failed));
  expect_failed(InstallFailure::extract_failed);
  EXPECT_TRUE(logs_.has("engine archive extracted but binary not found at expected path"));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(InstallerTest, LeftoverFromACrashedInstallIsRemoved) {
  // Lies beside the install root under the prefix that leftovers() looks for, so it would be
  // counted if the install cleaned up nothing but its own folder.
  write_file(root().parent_path() / ".llama-install-Ab12Cd" / "quorva-b9019-partial.tar.gz", "partial");
  const auto ep = serve(std::string(kVulkanAssetName), testing::build_tar_gz(release_layout()));
  ASSERT_TRUE(install_with(ep));
  EXPECT_THAT(leftovers(), IsEmpty());
}

// ---- over TLS ----

class InstallerTlsTest : public InstallerTest {
 protected:
  // A second host next to host_. endpoints() still fills in the addresses of host_, so these tests
  // point download_base here themselves.
  FakeReleaseHost tls_{{.tls = true}};
};

TEST_F(InstallerTlsTest, HttpsDownloadWorksAndARedirectToHttpIsRefused) {
  const std::string archive = testing::build_tar_gz(release_layout());
  tls_.add_asset(release_path(std::string(kVulkanAssetName)), {.body = archive});
  // The redirect set below changes the scheme and nothing else: substr(5) cuts "https" off the
  // storage address, and "http" is put in front of the remaining "://" and host.
  tls_.add_asset(release_path("downgrade.tar.gz"), {.body = archive});
  // The same storage path, offered over plain http.
  tls_.set_redirect(release_path("downgrade.tar.gz"),
                    "http" + tls_.storage_url().substr(5) + "/storage/1?sig=whatever");

  // The digest is right, so the refused redirect is what can fail this install.
  auto ep = endpoints({"downgrade.tar.gz", testing::sha256_hex(archive)});
  ep.download_base = tls_.base_url();
  ep.allow_loopback_http = false;
  // Makes the test host's certificate verifiable. UntrustedCertificateFails is the same kind of
  // setup without this line.
  ep.ca_file = tls_.ca_file();

  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  EXPECT_THAT(tls_.storage_requests(), IsEmpty());
  EXPECT_THAT(leftovers(), IsEmpty());

  // The same endpoints with the other asset: https with a redirect that stays on https works, so
  // the failure above was due to the change of scheme. The zero back-off lets this call go out
  // right after that failure.
  ep.vulkan.name = std::string(kVulkanAssetName);
  ASSERT_TRUE(install_with(ep));
  EXPECT_EQ(tls_.storage_requests().size(), 1u);
  EXPECT_EQ(binary_path(ep), root() / "llama-server");
}

TEST_F(InstallerTlsTest, UntrustedCertificateFails) {
  const std::string archive = testing::build_tar_gz(release_layout());
  tls_.add_asset(release_path(std::string(kVulkanAssetName)), {.body = archive});
  // ca_file is left unset, so the host's certificate cannot be verified. The connection fails
  // before an archive is requested, which leaves the storage host untouched.
  auto ep = endpoints({std::string(kVulkanAssetName), testing::sha256_hex(archive)});
  ep.download_base = tls_.base_url();
  ep.allow_loopback_http = false;

  EXPECT_EQ(install_with(ep), std::unexpected(InstallFailure::network));
  EXPECT_THAT(tls_.storage_requests(), IsEmpty());
}

// ---- finding the program ----

TEST(InstallerBinaryPath, KnownLayoutsAndTheBundledBuild) {
  // The cases also fix the order of the search. The root itself comes before bin/, and a single
  // top folder counts as a layout while two do not, in which case the search moves on to the build
  // bundled with the app. With no files, the answer is the default place in the root.
  struct Case {
    const char* label;
    std::vector<std::string> files;  // relative to a scratch folder holding "root" and "app/bin"
    std::string expected;
  } cases[] = {
      {"root", {"root/llama-server", "root/bin/llama-server"}, "root/llama-server"},
      {"build/bin", {"root/build/bin/llama-server"}, "root/build/bin/llama-server"},
      {"bin", {"root/bin/llama-server"}, "root/bin/llama-server"},
      {"single top folder", {"root/llama-b9019/llama-server", "root/llama-b9019/libllama.so"},
       "root/llama-b9019/llama-server"},
      {"two top folders are no layout", {"root/a/llama-server", "root/b/x", "app/bin/llama-cpu/llama-server"},
       "app/bin/llama-cpu/llama-server"},
      {"bundled under binaries", {"app/bin/binaries/llama-cpu/llama-server"}, "app/bin/binaries/llama-cpu/llama-server"},
      {"bundled under Resources", {"app/Resources/llama-cpu/llama-server"}, "app/Resources/llama-cpu/llama-server"},
      {"nothing", {}, "root/llama-server"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, since a file left by an earlier one could be found first.
    testing::TempDir dir;
    for (const auto& f : c.files) write_file(dir.path() / f, "x");
    Endpoints ep;
    ep.install_root = dir.path() / "root";
    ep.program_dir = dir.path() / "app" / "bin";
    // Paths compare by their parts, without resolving them, so app/bin/../Resources would not
    // equal app/Resources: the result has to come back without a "..".
    EXPECT_EQ(binary_path(ep), dir.path() / c.expected) << c.label;
    // Each case that lists files contains a program to be found, so an empty list is the one that
    // must report "not installed".
    EXPECT_EQ(run_coro(is_installed(ep)), !c.files.empty()) << c.label;
  }

  // A directory of that name is not the program.
  testing::TempDir dir;
  // binary_path may well name this place, so is_installed has to look at the kind of entry and not
  // merely at its existence.
  fs::create_directories(dir.path() / "root" / "llama-server");
  Endpoints ep;
  ep.install_root = dir.path() / "root";
  ep.program_dir = dir.path() / "app";
  EXPECT_FALSE(run_coro(is_installed(ep)));
}

TEST(InstallerBackend, OnlyAnAmdDiscreteGpuOnRocmGetsTheRocmBuild) {
  using hardware::AmdDriver;
  using hardware::GpuClass;
  // Rocm needs both halves, a discrete AMD GPU and the rocm driver. The rows vary one half at a
  // time: the same GPU with another driver or none, then the same driver on a plain discrete and
  // on an integrated AMD GPU.
  struct Case {
    GpuClass gpu;
    std::optional<AmdDriver> driver;
    InstallBackend expected;
  } cases[] = {
      {GpuClass::amd_discrete, AmdDriver::rocm, InstallBackend::Rocm},
      {GpuClass::amd_discrete, AmdDriver::vulkan, InstallBackend::Vulkan},
      {GpuClass::amd_discrete, AmdDriver::direct_ml, InstallBackend::Vulkan},
      {GpuClass::amd_discrete, std::nullopt, InstallBackend::Vulkan},
      {GpuClass::discrete, AmdDriver::rocm, InstallBackend::Vulkan},
      {GpuClass::integrated, std::nullopt, InstallBackend::Vulkan},
      {GpuClass::amd_integrated, AmdDriver::rocm, InstallBackend::Vulkan},
      {GpuClass::unified, std::nullopt, InstallBackend::Vulkan},
      {GpuClass::unknown, std::nullopt, InstallBackend::Vulkan},
  };
  for (const auto& c : cases) {
    hardware::SystemCaps caps;
    caps.gpu_class = c.gpu;
    caps.amd_driver = c.driver;
    EXPECT_EQ(choose_backend(caps), c.expected) << hardware::to_string(c.gpu);
  }
  EXPECT_EQ(pinned_asset(InstallBackend::Rocm).name, "llama-b9019-bin-ubuntu-rocm-7.2-x64.tar.gz");
  // Default endpoints carry the public release address that endpoints() replaces in the fixture.
  // This builds the text of the address and fetches nothing.
  EXPECT_EQ(download_url(Endpoints{}, pinned_asset(InstallBackend::Vulkan)),
            "https://github.com/ggml-org/llama.cpp/releases/download/b9019/llama-b9019-bin-ubuntu-vulkan-x64.tar.gz");
}

// ---- unpacking hostile archives ----

class ExtractTest : public ::testing::Test {
 protected:
  // The archive is written into `scratch`, unpacked into scratch/dest; anything landing in scratch beside
  // them escaped.
  std::expected<void, InstallFailure> unpack(const std::string& bytes, bool zip) {
    const fs::path file = scratch_.path() / (zip ? "a.zip" : "a.tar.gz");
    write_file(file, bytes);
    // Needed on each call because the tests delete dest between unpackings.
    fs::create_directories(dest());
    return zip ? extract_zip(file, dest()) : extract_tar_gz(file, dest());
  }
  fs::path dest() const { return scratch_.path() / "dest"; }
  std::vector<std::string> escaped() const {
    std::vector<std::string> out;
    // Looks at the top level of scratch, one step above dest, which is where the "../outside"
    // names would land. A file written to an absolute path elsewhere needs a check of its own.
    for (const auto& e : fs::directory_iterator(scratch_.path())) {
      const auto name = e.path().filename().string();
      if (name != "dest" && name != "a.zip" && name != "a.tar.gz") out.push_back(name);
    }
    return out;
  }

  testing::TempDir scratch_;
};

// For tarballs a single bad entry fails the whole archive, in contrast to the zip reader below,
// which skips bad names.
TEST_F(ExtractTest, TarEntriesLeadingOutsideFailTheArchive) {
  // Two cases need tracing. In "symlink through a symlink", a/up/../outside reads like a/outside,
  // but a/up leads to dest, so its ".." is the folder above and the target lies outside. In the
  // hard link case, a/b/l points to "../..", which from a/b is dest itself; the same link under
  // the name h, directly in dest, would lead two levels above it. In "write through a symlink"
  // even a link to "." must not be written through.
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
  } cases[] = {
      {"dot-dot name", {ArchiveEntry::file("../outside", "x")}},
      {"dot-dot inside a name", {ArchiveEntry::dir("a/"), ArchiveEntry::file("a/../../outside", "x")}},
      {"absolute name", {ArchiveEntry::file((fs::temp_directory_path() / "quorva-abs-outside").string(), "x")}},
      {"symlink out", {ArchiveEntry::dir("a/"), ArchiveEntry::symlink("a/link", "../../outside")}},
      {"absolute symlink", {ArchiveEntry::symlink("link", "/etc/passwd")}},
      {"empty symlink", {ArchiveEntry::symlink("link", "")}},
      {"symlink through a symlink",
       {ArchiveEntry::dir("a/"), ArchiveEntry::symlink("a/up", ".."), ArchiveEntry::symlink("c", "a/up/../outside")}},
      {"hard link out", {ArchiveEntry::file("in", "x"), ArchiveEntry::hardlink("h", "../outside")}},
      {"absolute hard link", {ArchiveEntry::hardlink("h", "/etc/passwd")}},
      {"hard link to a symlink that stays inside only where it is",
       {ArchiveEntry::dir("a/"), ArchiveEntry::dir("a/b/"), ArchiveEntry::symlink("a/b/l", "../.."),
        ArchiveEntry::hardlink("h", "a/b/l")}},
      {"write through a symlink",
       {ArchiveEntry::symlink("d", "."), ArchiveEntry::file("d/x", "x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from an empty dest, so that an entry left by the previous case cannot be the reason
    // this one fails.
    fs::remove_all(dest());
    EXPECT_EQ(unpack(testing::build_tar_gz(c.entries), false), std::unexpected(InstallFailure::extract_failed));
    EXPECT_THAT(escaped(), IsEmpty());
  }
  // This target lies in the system's temporary folder, where escaped() does not look.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "quorva-abs-outside"));
}

TEST_F(ExtractTest, InRootLinksAreKept) {
  // A ".." in a link target is accepted as long as the path stays inside: up goes through
  // lib/../lib/libx.so to libx.so.1 and reads "x". A target that does not exist is no fault
  // either, provided it would lie inside.
  ASSERT_TRUE(unpack(testing::build_tar_gz({
                         ArchiveEntry::dir("lib/"),
                         ArchiveEntry::file("lib/libx.so.1", "x"),
                         ArchiveEntry::symlink("lib/libx.so", "libx.so.1"),
                         ArchiveEntry::symlink("up", "lib/../lib/libx.so"),
                         ArchiveEntry::hardlink("copy", "lib/libx.so.1"),
                         ArchiveEntry::symlink("dangling", "lib/none"),
                     }),
                     false));
  EXPECT_EQ(read_file(dest() / "up"), "x");
  EXPECT_EQ(read_file(dest() / "copy"), "x");
  // Two names for one file: copy is a real hard link and not a second file with the same contents.
  EXPECT_EQ(fs::hard_link_count(dest() / "copy"), 2u);
  EXPECT_TRUE(fs::is_symlink(dest() / "dangling"));
}

TEST_F(ExtractTest, ZipSkipsUnsafeNamesButRefusesLinksOut) {
  // The good entry stands between two bad names, so its presence shows that the reader carried on
  // after the first. ok/../../outside2 enters ok, goes back to dest and then one level above it.
  ASSERT_TRUE(unpack(testing::build_zip({
                         ArchiveEntry::file("../outside", "x"),
                         ArchiveEntry::file("ok/llama-server", "y", 0755),
                         ArchiveEntry::file("ok/../../outside2", "x"),
                     }),
                     true));
  EXPECT_EQ(read_file(dest() / "ok/llama-server"), "y");
  EXPECT_THAT(escaped(), IsEmpty());

  // A link leading out is not skipped like a name but fails the archive, as it does for tarballs.
  fs::remove_all(dest());
  EXPECT_EQ(unpack(testing::build_zip({ArchiveEntry::symlink("link", "../outside")}), true),
            std::unexpected(InstallFailure::extract_failed));
}

TEST_F(ExtractTest, BrokenArchivesFail) {
  const std::string good = testing::build_tar_gz(release_layout());
  // Half a gzip stream still opens normally and breaks off while being read, so the reader must
  // report an early end as an error and not as the end of the archive.
  EXPECT_EQ(unpack(good.substr(0, good.size() / 2), false), std::unexpected(InstallFailure::extract_failed));
  EXPECT_EQ(unpack("not a zip at all", true), std::unexpected(InstallFailure::extract_failed));
  // A file that cannot be opened is reported as io, which keeps it apart from an archive whose
  // contents are bad.
  EXPECT_EQ(extract_tar_gz(scratch_.path() / "missing.tar.gz", dest()), std::unexpected(InstallFailure::io));
}

TEST(InstallerArchiveNames, KindAndSafety) {
  using installer_archive::ArchiveKind;
  // The kind is read from the ending of the name, ignoring letter case, and .tgz counts as
  // .tar.gz. An unknown ending gives no kind instead of a guess.
  EXPECT_EQ(installer_archive::kind_of("llama-b9019-bin-ubuntu-vulkan-x64.tar.gz"), ArchiveKind::tar_gz);
  EXPECT_EQ(installer_archive::kind_of("X.TGZ"), ArchiveKind::tar_gz);
  EXPECT_EQ(installer_archive::kind_of("sd-master.Zip"), ArchiveKind::zip);
  EXPECT_EQ(installer_archive::kind_of("llama.tar.xz"), std::nullopt);
  // A ".." counts when it is a whole path component, so a..b/c passes. Names are judged more
  // strictly than link targets: a/../b is refused although it stays inside, while a link to
  // lib/../lib/libx.so is kept.
  for (const char* safe : {"a", "./a/b", "a/./b", "a..b/c", "./"}) EXPECT_TRUE(installer_archive::is_safe_entry_name(safe)) << safe;
  for (const char* bad : {"", "/a", "..", "../a", "a/..", "a/../b"}) EXPECT_FALSE(installer_archive::is_safe_entry_name(bad)) << bad;
}

}  // namespace
}  // namespace quorva::llm::server::installer

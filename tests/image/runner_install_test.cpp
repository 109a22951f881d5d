/*
 * Exercises the runner install path from the inside out: choosing a release asset, checking names
 * and digests, turning download events into progress reports, unpacking zips, and at last the
 * whole install against a fake release host. The pure helpers are called directly; RunnerZip
 * unpacks built archives under a temporary home, and RunnerInstall points an image context at the
 * fake host and drives the install coroutine on a real I/O runtime. An install test publishes a
 * release first, then runs install(), then looks at the result, the files under bin/, the progress
 * reports and the host's request log.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "downloads/types.hpp"
#include "image/context.hpp"
#include "image/runner.hpp"
#include "image/runner_install.hpp"
#include "llm/server/installer_archive.hpp"
#include "runtime/io_runtime.hpp"
#include "support/archive_builder.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

namespace quorva::image::runner_install {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::ArchiveEntry;

// Only the name and the digest vary between tests. The URL and the size of 10 are filler, as
// selection is judged here by name alone.
GithubAsset asset(std::string name, std::optional<std::string> digest = std::nullopt) {
  return {std::move(name), "https://example.invalid/x", std::move(digest), 10};
}

// Reduces the selected asset to its name, so that "nothing suitable" and "this one" can both be
// compared with an optional string.
std::optional<std::string> chosen(std::vector<GithubAsset> assets) {
  const auto a = select_runner_asset(assets);
  return a ? std::optional<std::string>(a->name) : std::nullopt;
}

TEST(RunnerAsset, Selection) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  // Where a row holds several usable names, the winner must not depend on listing order:
  // "b-linux.zip" comes first but "a-linux.zip" is taken. A Vulkan build beats both CUDA and plain
  // ones, and ROCm is taken only when nothing plainer is there. The last row is refused for
  // length: 125 + 9 = 134 characters, above the 128 a plain name may have.
  const Case cases[] = {
      {{"sd-master-1-bin-Linux-x86_64-vulkan.zip", "sd-master-1-bin-Linux-x86_64-cuda12.zip",
        "sd-master-1-bin-win-x86_64-vulkan.zip"},
       "sd-master-1-bin-Linux-x86_64-vulkan.zip"},
      {{"sd-bin-Linux-arm64-vulkan.zip", "sd-bin-win-vulkan-x64.zip"}, "sd-bin-Linux-arm64-vulkan.zip"},
      {{"sd-bin-win-vulkan-x64.zip", "sd-bin-Darwin-macOS-arm64.zip", "sd-linux.tar.gz"}, std::nullopt},
      {{"b-linux.zip", "a-linux.zip"}, "a-linux.zip"},
      {{"B-linux.zip", "a-linux.zip"}, "B-linux.zip"},  // byte order: capitals first
      {{"sd-Linux-x86_64-rocm-7.2.1.zip", "sd-Linux-x86_64.zip"}, "sd-Linux-x86_64.zip"},
      {{"sd-Linux-x86_64-rocm.zip"}, "sd-Linux-x86_64-rocm.zip"},  // still eligible
      {{"SD-LINUX-X86_64-VULKAN.ZIP", "sd-linux-x86_64.zip"}, "SD-LINUX-X86_64-VULKAN.ZIP"},
      // Names that could not be file names are no candidates.
      {{"../linux-x86_64-vulkan.zip", "sd linux.zip", "sd-linux.zip"}, "sd-linux.zip"},
      {{std::string(125, 'a') + "linux.zip"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<GithubAsset> assets;
    for (const auto& n : c.names) assets.push_back(asset(n));
    EXPECT_EQ(chosen(assets), c.want) << c.names.front();
  }
}

TEST(RunnerAsset, NamesAndDigests) {
  for (const char* ok : {"master-312-ab12cd3", "v1.0_rc", "a", "..a", "sd-master-1-bin-Linux-x86_64.zip"})
    EXPECT_TRUE(is_plain_release_name(ok)) << ok;
  // The bad names are the ones that would be trouble as a single path component: empty, the two
  // dot names, a slash, white space, a non-ASCII letter, and 129 characters. "..a" above is
  // accepted, so leading dots alone do not disqualify a name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a b", "tag\n", "ü", std::string(129, 'a')})
    EXPECT_FALSE(is_plain_release_name(bad)) << bad;
  // The limit is inclusive: 128 characters pass and 129 fail.
  EXPECT_TRUE(is_plain_release_name(std::string(128, 'a')));

  // Upper-case digits are accepted and come back unchanged, so code that compares this digest with
  // a computed one must allow for letter case.
  const std::string hex(64, 'A');
  EXPECT_EQ(sha256_of_digest("sha256:" + hex), hex);
  EXPECT_EQ(sha256_of_digest(std::nullopt), std::nullopt);
  EXPECT_EQ(sha256_of_digest(hex), std::nullopt);                    // no prefix
  EXPECT_EQ(sha256_of_digest("SHA256:" + hex), std::nullopt);        // the prefix as the host writes it
  // One digit too few (63), then one too many (65), then the right length with a "g" that is no
  // hex digit.
  EXPECT_EQ(sha256_of_digest("sha256:" + hex.substr(1)), std::nullopt);
  EXPECT_EQ(sha256_of_digest("sha256:" + hex + "0"), std::nullopt);
  EXPECT_EQ(sha256_of_digest("sha256:" + std::string(63, 'a') + "g"), std::nullopt);
}

TEST(RunnerAsset, ProgressAdapter) {
  std::vector<RunnerInstallProgress> seen;
  auto adapter = runner_progress_adapter([&](const RunnerInstallProgress& p) { seen.push_back(p); }, 1000);
  using downloads::types::event::Progress;
  // Five events go in and four reports come out, because the closing State event yields none. The
  // first event has total 0, which means the size is not known yet, so the 1000 given to the
  // adapter is used; the second carries its own total, and 500 of 2000 gives 25 percent.
  adapter(Progress{0, 0, "downloading", std::nullopt});
  adapter(Progress{500, 2000, "downloading", std::nullopt});
  adapter(Progress{2000, 2000, "downloading", std::nullopt});
  adapter(Progress{2000, 2000, "verifying", std::nullopt});
  adapter(downloads::types::event::State{downloads::types::JobState::Completed});
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (RunnerInstallProgress{"downloading", 0, 1000, 0}));  // the asset's size stands in
  EXPECT_EQ(seen[1], (RunnerInstallProgress{"downloading", 500, 2000, 25}));
  EXPECT_EQ(seen[2].percent, 99);  // never 100 while downloading
  EXPECT_EQ(seen[3], (RunnerInstallProgress{"verifying", 2000, 2000, 100}));

  seen.clear();
  // With neither a total in the event nor an asset size there is nothing to divide by. The percent
  // must then be absent, and be written as null in the JSON rather than as 0.
  auto unsized = runner_progress_adapter([&](const RunnerInstallProgress& p) { seen.push_back(p); }, std::nullopt);
  unsized(Progress{7, 0, "downloading", std::nullopt});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].percent, std::nullopt);
  storage::json::Writer w;
  seen[0].write(w);
  EXPECT_EQ(w.text(), R"({"stage":"downloading","downloaded":7,"total":0,"percent":null})");
}

// Gives each archive and each target folder its own name from the shared counter n_, so one test
// can unpack several times without one result hiding another.
class RunnerZip : public ::testing::Test {
 protected:
  fs::path zip(const std::vector<ArchiveEntry>& entries) {
    const fs::path p = home_.home() / ("a" + std::to_string(n_++) + ".zip");
    testing::write_file(p, testing::build_zip(entries));
    return p;
  }
  // The extra "outer" level is there to catch escapes: an entry that climbs one step out of its
  // target lands in outer/, where outer_listing() finds it.
  fs::path fresh_dest() {
    const fs::path d = home_.home() / "outer" / ("dest" + std::to_string(n_++));
    fs::create_directories(d);
    return d;
  }
  // Every path under the outer folder.
  std::vector<std::string> outer_listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.home() / "outer"))
      out.push_back(e.path().lexically_relative(home_.home() / "outer").generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempHome home_;
  int n_ = 0;
};

TEST_F(RunnerZip, ReleaseShapes) {
  // Flat, with the program's mode bits.
  auto dest = fresh_dest();
  // The archive stores 0755 for the two programs, and the execute bit checked below has to come
  // from there, since this calls the extractor alone and not the full install.
  ASSERT_TRUE(extract_runner_zip(zip({ArchiveEntry::file("sd-cli", "cli", 0755),
                                      ArchiveEntry::file("sd-server", "srv", 0755),
                                      ArchiveEntry::file("libstable-diffusion.so", "lib", 0644),
                                      ArchiveEntry::file("ggml.txt", "license")}),
                                 dest));
  EXPECT_EQ(testing::read_file(dest / "sd-cli"), "cli");
  EXPECT_NE(fs::status(dest / "sd-cli").permissions() & fs::perms::owner_exec, fs::perms::none);

  // ROCm: build/bin with library links inside.
  dest = fresh_dest();
  ASSERT_TRUE(extract_runner_zip(zip({ArchiveEntry::dir("build/"), ArchiveEntry::dir("build/bin/"),
                                      ArchiveEntry::file("build/bin/sd-cli", "cli", 0755),
                                      ArchiveEntry::file("build/bin/libggml.so.0.1", "lib"),
                                      ArchiveEntry::symlink("build/bin/libggml.so.0", "libggml.so.0.1"),
                                      ArchiveEntry::symlink("build/bin/libggml.so", "libggml.so.0")}),
                                 dest));
  // Reading through the link proves the whole chain: libggml.so leads to libggml.so.0, which leads
  // to libggml.so.0.1 holding "lib".
  EXPECT_TRUE(fs::is_symlink(dest / "build/bin/libggml.so"));
  EXPECT_EQ(testing::read_file(dest / "build/bin/libggml.so"), "lib");

  // Legacy "sd".
  dest = fresh_dest();
  ASSERT_TRUE(extract_runner_zip(zip({ArchiveEntry::file("sd", "old", 0755)}), dest));
  EXPECT_TRUE(fs::is_regular_file(dest / "sd"));
}

TEST_F(RunnerZip, HostileArchivesWriteNothingOutside) {
  // Unsafe names are skipped; the rest is unpacked.
  auto dest = fresh_dest();
  // From outer/destN, "../x" would land in outer/x and "a/../../y" in outer/y. The first is
  // checked by name below, the second by the listing at the end of the test.
  ASSERT_TRUE(extract_runner_zip(zip({ArchiveEntry::file("../x", "evil"), ArchiveEntry::file("/abs-evil", "evil"),
                                      ArchiveEntry::file("a/../../y", "evil"), ArchiveEntry::file("ok", "fine")}),
                                 dest));
  EXPECT_EQ(testing::read_file(dest / "ok"), "fine");
  EXPECT_FALSE(fs::exists(home_.home() / "outer" / "x"));
  EXPECT_FALSE(fs::exists("/abs-evil"));

  // A link leading out fails the archive, and nothing is written through it.
  dest = fresh_dest();
  // From outer/destN the link "../.." leads to the home folder, so writing out/z through it would
  // create z there. Unlike a bad name, which is skipped, such a link makes the whole archive fail.
  const auto r = extract_runner_zip(zip({ArchiveEntry::symlink("out", "../.."), ArchiveEntry::file("out/z", "evil")}),
                                    dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::ExtractFailed);
  EXPECT_FALSE(fs::exists(home_.home() / "z"));

  // Covers every target folder made so far. Anything beside them, such as "x" or "y", lacks the
  // "dest" prefix and is reported by its path.
  for (const auto& p : outer_listing()) EXPECT_TRUE(p.starts_with("dest")) << p;

  // Not a zip at all; a missing file.
  const fs::path junk = home_.home() / "junk.zip";
  testing::write_file(junk, "not a zip");
  // The two failures have different kinds: a file that opens but is no zip is ExtractFailed, while
  // one that cannot be opened is Io.
  EXPECT_EQ(extract_runner_zip(junk, fresh_dest()).error().kind(), ImageBackendError::Kind::ExtractFailed);
  EXPECT_EQ(extract_runner_zip(home_.home() / "none.zip", fresh_dest()).error().kind(), ImageBackendError::Kind::Io);
}

TEST_F(RunnerZip, Limits) {
  std::vector<ArchiveEntry> many;
  // The loop runs up to and including kMaxRunnerEntries, which makes one entry too many. Dropping
  // the last one then gives exactly the limit, which must still pass.
  for (std::uint64_t i = 0; i <= kMaxRunnerEntries; ++i) many.push_back(ArchiveEntry::file(fmt::format("f{}", i), ""));
  EXPECT_EQ(extract_runner_zip(zip(many), fresh_dest()).error().kind(), ImageBackendError::Kind::ExtractFailed);
  many.pop_back();
  EXPECT_TRUE(extract_runner_zip(zip(many), fresh_dest()));

  // The byte limit, shown with a small one on the shared extractor.
  namespace ia = llm::server::installer_archive;
  // Two files of 600 bytes unpack to 1200. A limit of 1000 fails, although either file would fit
  // alone, so sizes are summed over the archive; a limit of exactly 1200 passes.
  const auto big = zip({ArchiveEntry::file("a", std::string(600, 'a')), ArchiveEntry::file("b", std::string(600, 'b'))});
  const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = ia::extract(fd, ia::ArchiveKind::zip, fresh_dest(), {100, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ia::ExtractError::Kind::too_large);
  // The same descriptor is used for three extractions, so each must work whatever file offset the
  // one before it left behind.
  EXPECT_TRUE(ia::extract(fd, ia::ArchiveKind::zip, fresh_dest(), {100, 1200}));
  // Here the bytes fit but two entries exceed the limit of one. Both limits report the same kind,
  // too_large.
  EXPECT_EQ(ia::extract(fd, ia::ArchiveKind::zip, fresh_dest(), {1, 1200}).error().kind,
            ia::ExtractError::Kind::too_large);
  ::close(fd);
}

constexpr const char* kRepo = "leejet/stable-diffusion.cpp";
constexpr const char* kTag = "master-7-abc1234";
constexpr const char* kLinux = "sd-master-abc1234-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip";
using Digest = testing::FakeReleaseHost::Digest;

// Runs complete installs against the fake host. Members are destroyed in reverse order, so the
// runtime goes before the image context, the host and the home that its coroutines use; keep rt_
// declared after those three.
class RunnerInstall : public ::testing::Test {
 protected:
  // The endpoints must be redirected before the first install, or the lookup would not go to the
  // fake host. The fake host is reached over plain HTTP on loopback, which has to be allowed
  // explicitly.
  RunnerInstall() {
    Endpoints& e = image_->endpoints;
    e.release_api_base = host_.api_url();
    e.runner_repository = kRepo;
    e.release_loopback_http = true;
  }

  fs::path bin() const { return home_.app_data() / "image" / "bin"; }

  // Publishes a Linux zip together with a Windows one, so a test can show that the second is left
  // alone. Calling it again replaces the body behind the same path, which lets one test go from a
  // broken archive to a good one.
  void release(std::string zip_bytes, Digest digest = Digest::right, std::string tag = kTag) {
    host_.add_asset("/dl/linux.zip", {.body = std::move(zip_bytes)});
    host_.add_asset("/dl/win.zip", {.body = "windows build"});
    host_.add_release(kRepo, tag,
                      {{kLinux, "/dl/linux.zip", digest},
                       {"sd-master-abc1234-bin-win-vulkan-x64.zip", "/dl/win.zip", Digest::right}});
  }

  // Blocks the test thread until the coroutine has ended. seen_ has no lock, so read it only after
  // this returns; it is also never cleared, so a second install adds to the reports of the first.
  std::expected<state::ImageRunnerStatus, ImageBackendError> install() {
    return asio::co_spawn(
               rt_.executor(),
               install_image_runner(image_, [this](const RunnerInstallProgress& p) { seen_.push_back(p); }),
               asio::use_future)
        .get();
  }

  // Nothing but bin/ (and what the image side made itself) is left in <app data>/image.
  void expect_no_work_dirs() {
    // The iterator throws if <app data>/image does not exist, so call this only after something
    // has created that folder.
    for (const auto& e : fs::directory_iterator(home_.app_data() / "image"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".runner-install-")) << e.path();
  }

  // The programs are stored as 0644 on purpose: if they end up executable, the installer did it
  // and not the archive.
  static std::string flat_zip() {
    return testing::build_zip({ArchiveEntry::file("sd-cli", "#!/bin/sh\nexit 0\n", 0644),
                               ArchiveEntry::file("sd-server", "#!/bin/sh\nexit 0\n", 0644),
                               ArchiveEntry::file("libstable-diffusion.so", "lib"),
                               ArchiveEntry::file("stable-diffusion.cpp.txt", "license")});
  }

  testing::TempHome home_;
  testing::FakeReleaseHost host_;
  ImageHandle image_ = make_context();
  runtime::IoRuntime rt_{2};
  std::vector<RunnerInstallProgress> seen_;
};

TEST_F(RunnerInstall, InstallsTheLinuxBuildUnderItsTag) {
  release(flat_zip());
  const auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().token();
  EXPECT_TRUE(r->installed);

  const fs::path dir = bin() / kTag;
  for (const char* program : {"sd-cli", "sd-server"}) {
    const auto perms = fs::status(dir / program).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms(0755)) << program;
  }
  EXPECT_EQ(testing::read_file(dir / "stable-diffusion.cpp.txt"), "license");
  // Discovery finds the new runner where the install put it.
  const auto found = runner::StableDiffusionCppRunner::discover(*image_);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->cli_path.has_value());
  // Both sides are resolved first, so a symbolic link somewhere in the temporary path cannot make
  // equal files look different.
  EXPECT_EQ(fs::weakly_canonical(*found->cli_path), fs::weakly_canonical(dir / "sd-cli"));
  expect_no_work_dirs();

  // Stages in order; downloading never reaches 100, the verifying report does.
  ASSERT_GE(seen_.size(), 3u);
  // The total is compared with itself because the zip's size is not fixed here; what counts is
  // that downloaded equals total at the end.
  EXPECT_EQ(seen_.back(), (RunnerInstallProgress{"done", seen_.back().total, seen_.back().total, 100}));
  EXPECT_EQ(seen_[seen_.size() - 2].stage, "extracting");
  EXPECT_EQ(seen_[seen_.size() - 2].percent, 0);
  bool verifying = false;
  // Skips the last two reports, "extracting" and "done", which were checked above. Adding to i
  // instead of subtracting from size() avoids unsigned wrap-around on a short list. Once a
  // "verifying" report is seen, a later "downloading" one fails the test.
  for (std::size_t i = 0; i + 2 < seen_.size(); ++i) {
    if (seen_[i].stage == "downloading") {
      EXPECT_FALSE(verifying);
      if (seen_[i].percent) {
        EXPECT_LE(*seen_[i].percent, 99);
      }
    } else {
      EXPECT_EQ(seen_[i].stage, "verifying");
      EXPECT_EQ(seen_[i].percent, 100);
      verifying = true;
    }
  }
  // Only the chosen asset was fetched.
  for (const auto& path : host_.download_requests()) EXPECT_EQ(path, "/dl/linux.zip");
  ASSERT_FALSE(host_.api_requests().empty());
  EXPECT_EQ(host_.api_requests().front(), std::string("/repos/") + kRepo + "/releases/latest");
}

TEST_F(RunnerInstall, AssetsWithoutAUsableDigestAreNeverFetched) {
  host_.add_asset("/dl/linux.zip", {.body = flat_zip()});
  const std::pair<Digest, const char*> cases[] = {
      {Digest::null, "v-null"}, {Digest::absent, "v-absent"}, {Digest::malformed, "v-malformed"}};
  for (const auto& [digest, tag] : cases) {
    // The zip itself is good, so the digest is the only reason to refuse it. Each round publishes
    // another tag, and the install is expected to take the newest.
    host_.add_release(kRepo, tag, {{kLinux, "/dl/linux.zip", digest}});
    const auto r = install();
    ASSERT_FALSE(r.has_value()) << tag;
    EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::ChecksumMismatch) << tag;
    EXPECT_FALSE(fs::exists(bin() / tag));
  }
  // Must stay ahead of the wrong-digest case. That digest is well formed, so its mismatch shows
  // only once the bytes have been downloaded.
  EXPECT_TRUE(host_.download_requests().empty());

  host_.add_release(kRepo, "v-wrong", {{kLinux, "/dl/linux.zip", Digest::wrong}});
  const auto wrong = install();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ImageBackendError::Kind::ChecksumMismatch);
  EXPECT_FALSE(fs::exists(bin() / "v-wrong"));
  expect_no_work_dirs();
}

TEST_F(RunnerInstall, LookupFailuresAndChoices) {
  // No release at all: 404.
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::Network);

  // A tag that could not be a directory name.
  release(flat_zip(), Digest::right, "v1 ..");
  // The release is complete apart from its tag, whose space is_plain_release_name refuses. It
  // counts as a bad answer from the host, hence Network.
  r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::Network);

  // No Linux zip.
  host_.add_asset("/dl/win.zip", {.body = "w"});
  host_.add_release(kRepo, "v2", {{"sd-bin-win-vulkan-x64.zip", "/dl/win.zip", Digest::right}});
  r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::EngineUnavailable);
  // Holds for the whole test: a bad tag, like a missing Linux build, is noticed before any
  // download starts.
  EXPECT_TRUE(host_.download_requests().empty());
}

TEST_F(RunnerInstall, AFailedUnpackKeepsTheOldTagDirectory) {
  fs::create_directories(bin() / kTag);
  testing::write_file(bin() / kTag / "sd-cli", "old runner");

  // The digest matches these bytes, so the install gets past the checksum and fails only when
  // unpacking.
  release("this is no zip archive");
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::ExtractFailed);
  EXPECT_EQ(testing::read_file(bin() / kTag / "sd-cli"), "old runner");

  // A hostile archive: a link out of the tree, then a file through it.
  release(testing::build_zip({ArchiveEntry::file("sd-cli", "new", 0755), ArchiveEntry::symlink("up", "../../.."),
                              ArchiveEntry::file("up/escaped", "evil")}));
  r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::ExtractFailed);
  // The archive carries its own sd-cli ahead of the bad link. The old program must survive all the
  // same, so unpacking may not happen directly in the tag directory.
  EXPECT_EQ(testing::read_file(bin() / kTag / "sd-cli"), "old runner");
  EXPECT_FALSE(fs::exists(home_.app_data() / "escaped"));
  EXPECT_FALSE(fs::exists(home_.app_data() / "image" / "escaped"));
  expect_no_work_dirs();

  // A good archive replaces the old directory whole.
  release(flat_zip());
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(testing::read_file(bin() / kTag / "stable-diffusion.cpp.txt"), "license");
  EXPECT_NE(testing::read_file(bin() / kTag / "sd-cli"), "old runner");
}

TEST_F(RunnerInstall, TwoInstallsRunOneAfterTheOther) {
  // The body is sent slowly in small pieces so that the two installs overlap in time. Both target
  // the same tag directory and both must succeed.
  host_.add_asset("/dl/linux.zip", {.body = flat_zip(), .drip = std::chrono::milliseconds(20), .drip_bytes = 64});
  host_.add_release(kRepo, kTag, {{kLinux, "/dl/linux.zip", Digest::right}});
  auto a = asio::co_spawn(rt_.executor(), install_image_runner(image_, {}), asio::use_future);
  auto b = asio::co_spawn(rt_.executor(), install_image_runner(image_, {}), asio::use_future);
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  EXPECT_TRUE(fs::is_regular_file(bin() / kTag / "sd-cli"));
  expect_no_work_dirs();
}

}  // namespace
}  // namespace quorva::image::runner_install

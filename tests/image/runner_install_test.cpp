#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "downloads/types.hpp"
#include "image/runner_install.hpp"
#include "llm/server/installer_archive.hpp"
#include "support/archive_builder.hpp"
#include "support/temp_home.hpp"

namespace quorva::image::runner_install {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

GithubAsset asset(std::string name, std::optional<std::string> digest = std::nullopt) {
  return {std::move(name), "https://example.invalid/x", std::move(digest), 10};
}

std::optional<std::string> chosen(std::vector<GithubAsset> assets) {
  const auto a = select_runner_asset(assets);
  return a ? std::optional<std::string>(a->name) : std::nullopt;
}

TEST(RunnerAsset, Selection) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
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
  for (std::string bad : {"", ".", "..", "a/b", "a b", "tag\n", "ü", std::string(129, 'a')})
    EXPECT_FALSE(is_plain_release_name(bad)) << bad;
  EXPECT_TRUE(is_plain_release_name(std::string(128, 'a')));

  const std::string hex(64, 'A');
  EXPECT_EQ(sha256_of_digest("sha256:" + hex), hex);
  EXPECT_EQ(sha256_of_digest(std::nullopt), std::nullopt);
  EXPECT_EQ(sha256_of_digest(hex), std::nullopt);                    // no prefix
  EXPECT_EQ(sha256_of_digest("SHA256:" + hex), std::nullopt);        // the prefix as the host writes it
  EXPECT_EQ(sha256_of_digest("sha256:" + hex.substr(1)), std::nullopt);
  EXPECT_EQ(sha256_of_digest("sha256:" + hex + "0"), std::nullopt);
  EXPECT_EQ(sha256_of_digest("sha256:" + std::string(63, 'a') + "g"), std::nullopt);
}

TEST(RunnerAsset, ProgressAdapter) {
  std::vector<RunnerInstallProgress> seen;
  auto adapter = runner_progress_adapter([&](const RunnerInstallProgress& p) { seen.push_back(p); }, 1000);
  using downloads::types::event::Progress;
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
  auto unsized = runner_progress_adapter([&](const RunnerInstallProgress& p) { seen.push_back(p); }, std::nullopt);
  unsized(Progress{7, 0, "downloading", std::nullopt});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].percent, std::nullopt);
  storage::json::Writer w;
  seen[0].write(w);
  EXPECT_EQ(w.text(), R"({"stage":"downloading","downloaded":7,"total":0,"percent":null})");
}

class RunnerZip : public ::testing::Test {
 protected:
  fs::path zip(const std::vector<ArchiveEntry>& entries) {
    const fs::path p = home_.home() / ("a" + std::to_string(n_++) + ".zip");
    testing::write_file(p, testing::build_zip(entries));
    return p;
  }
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
  ASSERT_TRUE(extract_runner_zip(zip({ArchiveEntry::file("../x", "evil"), ArchiveEntry::file("/abs-evil", "evil"),
                                      ArchiveEntry::file("a/../../y", "evil"), ArchiveEntry::file("ok", "fine")}),
                                 dest));
  EXPECT_EQ(testing::read_file(dest / "ok"), "fine");
  EXPECT_FALSE(fs::exists(home_.home() / "outer" / "x"));
  EXPECT_FALSE(fs::exists("/abs-evil"));

  // A link leading out fails the archive, and nothing is written through it.
  dest = fresh_dest();
  const auto r = extract_runner_zip(zip({ArchiveEntry::symlink("out", "../.."), ArchiveEntry::file("out/z", "evil")}),
                                    dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ImageBackendError::Kind::ExtractFailed);
  EXPECT_FALSE(fs::exists(home_.home() / "z"));

  for (const auto& p : outer_listing()) EXPECT_TRUE(p.starts_with("dest")) << p;

  // Not a zip at all; a missing file.
  const fs::path junk = home_.home() / "junk.zip";
  testing::write_file(junk, "not a zip");
  EXPECT_EQ(extract_runner_zip(junk, fresh_dest()).error().kind(), ImageBackendError::Kind::ExtractFailed);
  EXPECT_EQ(extract_runner_zip(home_.home() / "none.zip", fresh_dest()).error().kind(), ImageBackendError::Kind::Io);
}

TEST_F(RunnerZip, Limits) {
  std::vector<ArchiveEntry> many;
  for (std::uint64_t i = 0; i <= kMaxRunnerEntries; ++i) many.push_back(ArchiveEntry::file("f" + std::to_string(i), ""));
  EXPECT_EQ(extract_runner_zip(zip(many), fresh_dest()).error().kind(), ImageBackendError::Kind::ExtractFailed);
  many.pop_back();
  EXPECT_TRUE(extract_runner_zip(zip(many), fresh_dest()));

  // The byte limit, shown with a small one on the shared extractor.
  namespace ia = llm::server::installer_archive;
  const auto big = zip({ArchiveEntry::file("a", std::string(600, 'a')), ArchiveEntry::file("b", std::string(600, 'b'))});
  const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = ia::extract(fd, ia::ArchiveKind::zip, fresh_dest(), {100, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ia::ExtractError::Kind::too_large);
  EXPECT_TRUE(ia::extract(fd, ia::ArchiveKind::zip, fresh_dest(), {100, 1200}));
  EXPECT_EQ(ia::extract(fd, ia::ArchiveKind::zip, fresh_dest(), {1, 1200}).error().kind,
            ia::ExtractError::Kind::too_large);
  ::close(fd);
}

}  // namespace
}  // namespace quorva::image::runner_install

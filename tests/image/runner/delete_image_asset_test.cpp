#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "image/runner/delete_image_asset.hpp"
#include "image/image_test_home.hpp"

namespace fs = std::filesystem;
using quorva::image::ImageBackendError;
using quorva::image::runner::delete_image_asset;
using quorva::testing::ImageHome;
using Kind = ImageBackendError::Kind;

namespace {

std::expected<void, ImageBackendError> run_delete(fs::path path) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, delete_image_asset(std::move(path)), boost::asio::use_future);
  io.run();
  return fut.get();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(DeleteImageAsset, RemovesTheFileAndItsTwoSidecars) {
  ImageHome h;
  const auto m = h.model("m.safetensors");
  for (const char* f : {"m.quorva-meta.json", "m.quorva-defaults.json", "m.image_overrides.json", "m.quorva-lora-meta.json"})
    ImageHome::put(h.models() / f);
  EXPECT_TRUE(run_delete(m));
  EXPECT_THAT(names_in(h.models()), ::testing::ElementsAre("m.image_overrides.json", "m.quorva-lora-meta.json"));
}

TEST(DeleteImageAsset, WithoutSidecars) {
  ImageHome h;
  const auto l = h.lora("l.pt");
  EXPECT_TRUE(run_delete(l));
  EXPECT_TRUE(names_in(h.loras()).empty());
}

TEST(DeleteImageAsset, MissingPathTouchesNoSidecar) {
  ImageHome h;
  ImageHome::put(h.models() / "gone.quorva-meta.json");
  ImageHome::put(h.models() / "gone.quorva-defaults.json");
  const auto r = run_delete(h.models() / "gone.safetensors");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ModelNotFound);
  EXPECT_EQ(names_in(h.models()).size(), 2u);
}

TEST(DeleteImageAsset, UnremovableFileIsIoAndKeepsSidecars) {
  // A directory at the asset's path cannot be unlinked, whoever runs the test.
  ImageHome h;
  fs::create_directories(h.models() / "d.safetensors");
  ImageHome::put(h.models() / "d.quorva-meta.json");
  ImageHome::put(h.models() / "d.quorva-defaults.json");
  const auto r = run_delete(h.models() / "d.safetensors");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_THAT(names_in(h.models()), ::testing::ElementsAre("d.quorva-defaults.json", "d.quorva-meta.json", "d.safetensors"));
}

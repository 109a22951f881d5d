/*
 * Checks what record_install_metadata leaves beside a model file. Each test calls it with a
 * reference of the form owner/repo:path and an optional projector path, then reads the sidecar
 * back from disk. A valid reference replaces the whole record, while a bad one leaves the old
 * record and the tool template as they were.
 */
#include <gtest/gtest.h>

#include "llm/server/download.hpp"
#include "llm/server/model_files_fixture.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/tool_patch.hpp"

namespace quorva::llm::server::download {
namespace {

namespace fs = std::filesystem;
using sidecar::ModelSidecar;
using sidecar::read_sidecar;
using sidecar::sidecar_path_for;
using testing::read_file;
using testing::write_file;

class InstallRecord : public testing::ModelFilesTest {};

TEST_F(InstallRecord, ReinstallWritesAFreshRecord) {
  const auto m = model(dir_a_, "file.gguf");
  ModelSidecar old = record("old");
  old.user_label = "Mine";
  old.sampling_overrides = SamplingConfig{};
  old.family = "qwen";
  sidecar(m, old);
  write_file(tool_patch::tool_template_path_for(m), "old template");

  // The id is the whole reference with its slashes and colon turned into dashes; the repo is the
  // part before the colon.
  record_install_metadata("owner/repo:sub/file.gguf", m, std::nullopt);
  auto sc = read_sidecar(m);
  ASSERT_TRUE(sc);
  ModelSidecar want;
  want.id = "owner-repo-sub-file.gguf";
  want.repo = "owner/repo";
  want.size_bytes = fs::file_size(m);
  // Comparing whole records catches a label, override or family carried over from the old one.
  EXPECT_EQ(*sc, want);
  EXPECT_FALSE(exists(tool_patch::tool_template_path_for(m)));
}

TEST_F(InstallRecord, ProjectorGivenMeansNoSniff) {
  // The same file yields both answers below: the projector argument decides whether the model
  // itself is looked into for vision.
  const auto m = model(dir_a_, "vl.gguf", testing::gguf_bytes("gemma3", "", true));
  const auto proj = model(dir_a_, "mmproj-vl-f16.gguf");
  record_install_metadata("owner/vl:vl.gguf", m, proj);
  auto sc = read_sidecar(m);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->mmproj_path, proj);
  EXPECT_FALSE(sc->vision_embedded);

  record_install_metadata("owner/vl:vl.gguf", m, std::nullopt);
  sc = read_sidecar(m);
  EXPECT_EQ(sc->mmproj_path, std::nullopt);
  EXPECT_TRUE(sc->vision_embedded);
}

TEST_F(InstallRecord, BadReferenceChangesNothingAndAVanishedFileGetsSizeZero) {
  const auto m = model(dir_a_, "kept.gguf");
  sidecar(m, record("kept"));
  write_file(tool_patch::tool_template_path_for(m), "t");
  const std::string before = read_file(sidecar_path_for(m));
  // One has no colon, one climbs out with "..", one has a repo without an owner.
  for (const char* bad : {"no-colon", "owner/repo:../x.gguf", "lonely:x.gguf"}) {
    record_install_metadata(bad, m, std::nullopt);
    EXPECT_EQ(read_file(sidecar_path_for(m)), before) << bad;
    EXPECT_TRUE(exists(tool_patch::tool_template_path_for(m))) << bad;
  }

  const fs::path gone = dir_a_ / "gone.gguf";
  record_install_metadata("owner/repo:gone.gguf", gone, std::nullopt);
  auto sc = read_sidecar(gone);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->size_bytes, 0u);
  EXPECT_FALSE(sc->vision_embedded);
}

}  // namespace
}  // namespace quorva::llm::server::download

// A phone's image model and LoRA installs and deletes at the handler: the reference and id rules as tables,
// the refusals that send one frame and start nothing, and deletes in the default and the configured folders.

#include <gtest/gtest.h>

#include <fstream>

#include "image/asset_path.hpp"
#include "network/bridge/handlers/image_assets.hpp"
#include "support/asset_hosts.hpp"
#include "support/log_capture.hpp"
#include "bridge/handlers/handler_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace assets = network::bridge::handlers::image_assets;
using assets::AssetKind;
namespace fs = std::filesystem;

// Checks how a phone's install and delete frames for image models and LoRAs are read, judged and
// answered. The table tests call the reference, id, failure-reason and prompt functions directly,
// with no session behind them. The ImageAssetHandlers tests send whole frames through a session
// and compare the replies, then look at the disk, the hub's request list, the window's events or
// the log for side effects. The steps of a test share the settings' download folders and the files
// that touch() writes there, so a file has to be in place before the delete that looks for it.
TEST(ImageAssetReferences, KeysExtensionsAndKinds) {
  struct Case {
    const char* name;
    AssetKind kind;
    json frame;
    std::optional<std::string> out;
  };
  // The kind decides which extensions pass, not the member that named the reference. The LoRA rows
  // accept safetensors, pt and bin and refuse ckpt and gguf; the model rows accept safetensors,
  // ckpt and gguf and refuse pt. A reference that passes comes back trimmed but with its letter
  // case kept, as "dir/Style.PT" shows.
  const std::vector<Case> cases = {
      {"a LoRA file", AssetKind::lora, {{"lora_ref", "o/r:style.safetensors"}}, "o/r:style.safetensors"},
      {"ckpt is no LoRA", AssetKind::lora, {{"lora_ref", "o/r:style.ckpt"}}, std::nullopt},
      {"ckpt is a model", AssetKind::image_model, {{"model_ref", "o/r:base.ckpt"}}, "o/r:base.ckpt"},
      {"gguf is no LoRA", AssetKind::lora, {{"asset_ref", "o/r:x.gguf"}}, std::nullopt},
      {"pt is no model", AssetKind::image_model, {{"asset_ref", "o/r:x.pt"}}, std::nullopt},
      {"upper-case PT is a LoRA", AssetKind::lora, {{"lora_ref", "o/r:dir/Style.PT"}}, "o/r:dir/Style.PT"},
      {"a LoRA named under model_ref", AssetKind::lora, {{"model_ref", "o/r:s.bin"}}, "o/r:s.bin"},
      {"a model named under lora_ref", AssetKind::image_model, {{"lora_ref", "o/r:m.gguf"}}, "o/r:m.gguf"},
      {"non-string asset_ref falls back to lora_ref", AssetKind::lora,
       {{"asset_ref", 7}, {"lora_ref", "o/r:s.safetensors"}}, "o/r:s.safetensors"},
      {"asset_ref wins over the others", AssetKind::lora,
       {{"asset_ref", "o/r:a.pt"}, {"model_ref", "o/r:b.pt"}, {"lora_ref", "o/r:c.pt"}}, "o/r:a.pt"},
      {"a refused asset_ref does not fall back", AssetKind::lora,
       {{"asset_ref", "o/r:a.ckpt"}, {"lora_ref", "o/r:c.pt"}}, std::nullopt},
      {"no string at all", AssetKind::lora, {{"asset_ref", nullptr}, {"lora_ref", json::array()}}, std::nullopt},
      {"trimmed", AssetKind::image_model, {{"asset_ref", " o/r:m.safetensors\t"}}, "o/r:m.safetensors"},
      {"no colon", AssetKind::image_model, {{"asset_ref", "o/r/m.safetensors"}}, std::nullopt},
      {"climbing path", AssetKind::image_model, {{"asset_ref", "o/r:../m.safetensors"}}, std::nullopt},
      {"bad repository", AssetKind::image_model, {{"asset_ref", "o:m.safetensors"}}, std::nullopt},
      {"no extension", AssetKind::image_model, {{"asset_ref", "o/r:model"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got;
    // Choosing and checking are separate steps, and the choice is final. An asset_ref of 7 is no
    // string, so the first step moves on to lora_ref; an asset_ref of "o/r:a.ckpt" is a string, so
    // it is chosen and then fails the LoRA check, although a good lora_ref stands beside it.
    if (auto given = assets::asset_ref_of(c.frame)) got = assets::checked_asset_ref(*given, c.kind);
    EXPECT_EQ(got, c.out);
  }
}

TEST(ImageAssetDeletes, IdRules) {
  struct Case {
    const char* name;
    AssetKind kind;
    json frame;
    std::string id;
    bool valid;
  };
  const std::string id512(512, 'a');
  // The limit counts bytes after trimming: 512 letters plus a space are 513 bytes on the wire but
  // a valid id, while 512 letters plus "b" are refused. The DEL rows split their literal because
  // "\x7fb" would be read as one hex escape that swallows the b.
  const std::vector<Case> cases = {
      {"lora_id", AssetKind::lora, {{"lora_id", "style"}}, "style", true},
      {"only id", AssetKind::lora, {{"id", "style"}}, "style", true},
      {"non-string lora_id falls back to id", AssetKind::lora, {{"lora_id", 3}, {"id", "style"}}, "style", true},
      {"model_id over id", AssetKind::image_model, {{"model_id", "m"}, {"id", "other"}}, "m", true},
      {"a LoRA does not read model_id", AssetKind::lora, {{"model_id", "m"}}, "", false},
      {"surrounding white space, Unicode included", AssetKind::image_model,
       {{"model_id", "\u00a0 base-1 \u3000\n"}}, "base-1", true},
      {"512 bytes", AssetKind::image_model, {{"model_id", id512}}, id512, true},
      {"513 bytes", AssetKind::image_model, {{"model_id", id512 + "b"}}, id512 + "b", false},
      {"513 bytes that trim to 512", AssetKind::image_model, {{"model_id", id512 + " "}}, id512, true},
      {"a tab inside", AssetKind::lora, {{"lora_id", "a\tb"}}, "a\tb", false},
      {"DEL inside", AssetKind::lora, {{"lora_id", "a\x7f" "b"}}, "a\x7f" "b", false},
      {"a C1 control inside", AssetKind::lora, {{"lora_id", "a\u0085b"}}, "a\u0085b", false},
      {"blank", AssetKind::lora, {{"lora_id", "   "}}, "", false},
      {"missing", AssetKind::image_model, json::object(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading an id and judging it are checked apart. delete_id_of hands back the trimmed text
    // even when it is not acceptable, such as "a\tb", and an empty string when no usable member
    // exists; valid_delete_id then has to refuse both.
    const auto id = assets::delete_id_of(c.frame, c.kind);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(assets::valid_delete_id(id), c.valid);
  }
}

TEST(ImageAssetInstalls, FailureReasons) {
  using downloads::types::DownloadError;
  using downloads::types::WriteFailureClass;
  // The phone hears one of three coarse reasons. Trouble with the destination or the disk gives
  // "io"; failed requests give "network", and so do a bad checksum and a failed verification,
  // although those show up after bytes have arrived. "invalid_input" is kept for a request that
  // cannot be turned into a job.
  const std::pair<image::downloads_glue::DirectError, const char*> cases[] = {
      {DownloadError::DestinationUnavailable(), "io"},
      {DownloadError::InsufficientDiskSpace(), "io"},
      {DownloadError::PathTooLong(), "io"},
      {DownloadError::Io("disk"), "io"},
      {DownloadError::NotFound(), "network"},
      {DownloadError::Unauthorized(), "network"},
      {DownloadError::Network("reset"), "network"},
      {DownloadError::WriteFailed("rename", WriteFailureClass::PermissionDenied), "io"},
      {DownloadError::ChecksumMismatch(), "network"},
      {DownloadError::VerificationFailed("short"), "network"},
      {DownloadError::InvalidInput(), "invalid_input"},
      // A target a queued window download writes; a reference the job cannot be built from.
      {image::ImageBackendError(image::ImageBackendError::Kind::Io), "io"},
      {image::ImageBackendError(image::ImageBackendError::Kind::InvalidInput), "invalid_input"},
  };
  for (const auto& [error, reason] : cases) EXPECT_EQ(assets::install_failure_reason(error), reason) << reason;
}

TEST(ImageAssetInstalls, PostInstallPromptOnlyWhileACompanionIsMissing) {
  // The braces fill the three installed flags (vae, clip_l, t5xxl), then the missing bytes, then
  // the UNet-only flag, as the expected frame below shows. That last flag is true in both
  // statuses, so it does not bring up the prompt by itself.
  image::flux_companions::FluxCompanionStatus all{true, true, true, 0, true};
  EXPECT_FALSE(assets::post_install_prompt("m", all));
  image::flux_companions::FluxCompanionStatus some{true, false, false, 12345, true};
  EXPECT_EQ(assets::post_install_prompt("o-r-flux1-dev.gguf", some),
            (json{{"type", "flux_companion_status_reply"},
                  {"reason_for_push", "post_install_prompt"},
                  {"model_install_id", "o-r-flux1-dev.gguf"},
                  {"vae_installed", true},
                  {"clip_l_installed", false},
                  {"t5xxl_installed", false},
                  {"total_missing_bytes", 12345},
                  {"has_flux_unet_only_model", true}}));
}

// AssetHosts is listed first because bases are built in the order of this list, not of the
// constructor's initializers. It is therefore complete when AssetHosts::boot() is called to make
// the argument for HandlerFixture; swapping the two bases would call boot() on a base not yet
// built.
class ImageAssetHandlers : protected AssetHosts, public HandlerFixture {
 protected:
  ImageAssetHandlers() : HandlerFixture(AssetHosts::boot()) {}

  // Sends one frame and takes the next reply. Without a reply it returns a null json, so the
  // caller's comparison fails with a readable difference instead of dereferencing an empty
  // optional.
  json ask(const std::shared_ptr<TestSession>& s, json frame) {
    EXPECT_TRUE(send(s, frame).has_value());
    auto answer = next(s);
    return answer ? *answer : json();
  }
  // Builds a delete frame around the given members: the type follows from the kind, and request_id
  // becomes "d" unless the caller set one. The expected replies in the tests below rely on that
  // "d".
  json del(const std::shared_ptr<TestSession>& s, AssetKind kind, json members) {
    members["type"] = kind == AssetKind::lora ? "delete_lora" : "delete_image_model";
    if (!members.contains("request_id")) members["request_id"] = "d";
    return ask(s, std::move(members));
  }
  config::DownloadPaths paths() { return state_->settings->read_blocking()->download_paths; }
  // Creates the folders on the way as well, since a default or configured folder may not exist
  // yet. The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a handler can look at it.
  static void touch(const fs::path& file, std::string bytes = "weights") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

TEST_F(ImageAssetHandlers, WithoutARequestIdNothingIsSentAndNothingStarts) {
  auto s = session();
  for (const char* type : {"install_image_model", "install_lora", "install_image_lora", "delete_image_model",
                           "delete_lora"}) {
    SCOPED_TRACE(type);
    // The frame carries a reference and both ids, so each of the five types has what it needs
    // apart from request_id. The refusal can then come only from that missing member.
    auto result = send(s, {{"type", type}, {"asset_ref", "o/r:x.safetensors"}, {"lora_id", "x"}, {"model_id", "x"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, framing::BridgeServerError::Kind::malformed_json);
    EXPECT_TRUE(quiet(s));
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ImageAssetHandlers, ARefusedReferenceAnswersInvalidInputAndDownloadsNothing) {
  auto s = session();
  EXPECT_EQ(ask(s, {{"type", "install_lora"}, {"request_id", "r1"}, {"lora_ref", "o/r:x.ckpt"}}),
            (json{{"type", "install_lora_failed"}, {"request_id", "r1"}, {"reason", "invalid_input"}}));
  // The type install_image_lora is answered as install_lora_failed, the same reply type that
  // install_lora gets, so a phone handles one failure type for both.
  EXPECT_EQ(ask(s, {{"type", "install_image_lora"}, {"request_id", "r2"}, {"asset_ref", 5}}),
            (json{{"type", "install_lora_failed"}, {"request_id", "r2"}, {"reason", "invalid_input"}}));
  EXPECT_EQ(ask(s, {{"type", "install_image_model"}, {"request_id", "r3"}, {"model_ref", "o/r:../x.gguf"}}),
            (json{{"type", "install_image_model_failed"}, {"request_id", "r3"}, {"reason", "invalid_input"}}));
  // Each ask() took one frame. Silence here shows that no refusal sent a second one, and the empty
  // lists below show that no download or window event followed.
  EXPECT_TRUE(quiet(s));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(window_->events().empty());
}

TEST_F(ImageAssetHandlers, DeletesFindTheFileInTheDefaultFolderWithItsTwoSidecars) {
  const fs::path model = image::asset_path::image_models_dir(paths()) / "base-1.safetensors";
  touch(model);
  touch(image::asset_path::civitai_sidecar_path(model), "{}");
  touch(image::asset_path::user_defaults_path(model), "{}");
  touch(image::asset_path::image_overrides_path(model), "{}");
  LogCapture logs;
  auto s = session();
  // The reply carries the trimmed id, "base-1", not the text the phone sent. A phone has to match
  // the answer by request_id or by the trimmed form.
  EXPECT_EQ(del(s, AssetKind::image_model, {{"model_id", "  base-1 "}}),
            (json{{"type", "delete_image_model_ok"}, {"request_id", "d"}, {"model_id", "base-1"}}));
  EXPECT_FALSE(fs::exists(model));
  EXPECT_FALSE(fs::exists(image::asset_path::civitai_sidecar_path(model)));
  EXPECT_FALSE(fs::exists(image::asset_path::user_defaults_path(model)));
  EXPECT_TRUE(fs::exists(image::asset_path::image_overrides_path(model))) << "the overrides stay";
  const auto ok = logs.with_message("bridge: delete_image_asset ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].target, "quorva_desktop_lib::network::bridge::handlers::image_assets");

  EXPECT_EQ(del(s, AssetKind::image_model, {{"model_id", "base-1"}}),
            (json{{"type", "delete_image_model_error"}, {"request_id", "d"}, {"model_id", "base-1"}, {"reason", "not_found"}}));
  EXPECT_EQ(logs.count("bridge: delete_image_asset rejected"), 1u);
}

TEST_F(ImageAssetHandlers, DeletesFindWhatAnInstallPutInAConfiguredFolder) {
  const fs::path loras = home_.home() / "my-loras";
  const fs::path models = home_.home() / "my-models";
  {
    // The inner block ends the write lock before a handler needs to read the same settings. Kept
    // to the end of the test, it would block the deletes below.
    auto live = state_->settings->write_blocking();
    live->download_paths.lora = loras;
    live->download_paths.image = models;
  }
  touch(loras / "style.safetensors");
  touch(models / "base.gguf");
  // Same stems in the default folders stay: only the configured folders are searched.
  const auto defaults = config::DownloadPaths::defaults();
  touch(image::asset_path::loras_dir(defaults) / "style.safetensors");
  touch(image::asset_path::image_models_dir(defaults) / "base.gguf");

  auto s = session();
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "style"}}),
            (json{{"type", "delete_lora_ok"}, {"request_id", "d"}, {"lora_id", "style"}}));
  // The id was sent under the general member "id", yet the reply names it model_id: the reply's
  // member follows the kind of asset, not the member the phone used.
  EXPECT_EQ(del(s, AssetKind::image_model, {{"id", "base"}}),
            (json{{"type", "delete_image_model_ok"}, {"request_id", "d"}, {"model_id", "base"}}));
  EXPECT_FALSE(fs::exists(loras / "style.safetensors"));
  EXPECT_FALSE(fs::exists(models / "base.gguf"));
  EXPECT_TRUE(fs::exists(image::asset_path::loras_dir(defaults) / "style.safetensors"));
  EXPECT_TRUE(fs::exists(image::asset_path::image_models_dir(defaults) / "base.gguf"));
}

TEST_F(ImageAssetHandlers, DeleteLookupRules) {
  const fs::path loras = image::asset_path::loras_dir(paths());
  touch(loras / "Upper.SAFETENSORS");
  touch(loras / "Case.safetensors");
  touch(loras / "twin.safetensors");
  touch(loras / "twin.bin");
  touch(loras / "model.ckpt");  // not a LoRA extension
  auto s = session();
  auto error = [](std::string id, std::string reason) {
    return json{{"type", "delete_lora_error"}, {"request_id", "d"}, {"lora_id", std::move(id)}, {"reason", std::move(reason)}};
  };
  auto ok = [](std::string id) { return json{{"type", "delete_lora_ok"}, {"request_id", "d"}, {"lora_id", std::move(id)}}; };

  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "Upper"}}), ok("Upper")) << "an upper-case extension on disk";
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "case"}}), error("case", "not_found")) << "stems match exactly";
  EXPECT_TRUE(fs::exists(loras / "Case.safetensors"));
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "model"}}), error("model", "not_found"));
  // Two files share the stem "twin". The first delete removes one of them, whichever the lookup
  // finds, the second removes the other, and the third has nothing left to find. The check between
  // them adds two booleans so as not to depend on which file went first.
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "twin"}}), ok("twin"));
  EXPECT_EQ(fs::exists(loras / "twin.safetensors") + fs::exists(loras / "twin.bin"), 1) << "one file per request";
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "twin"}}), ok("twin"));
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "twin"}}), error("twin", "not_found"));

  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", std::string(512, 'z')}}), error(std::string(512, 'z'), "not_found"))
      << "512 bytes are looked up";
  // An id that fails the rules is answered with an empty lora_id and invalid_input, so unusable
  // text is not echoed back. A valid id without a file keeps its text and gets not_found, as the
  // 512-byte id above does.
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", std::string(513, 'z')}}), error("", "invalid_input"));
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "Ca\tse"}}), error("", "invalid_input"));
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", 12}}), error("", "invalid_input"));
  // The id is compared with file stems and not joined to the folder as a path. A stem holds no
  // slash, so this id matches nothing, although the path it spells would lead to an existing file.
  EXPECT_EQ(del(s, AssetKind::lora, {{"lora_id", "../loras/Case"}}), error("../loras/Case", "not_found"));
  EXPECT_TRUE(fs::exists(loras / "Case.safetensors"));
}

TEST_F(ImageAssetHandlers, DeletingTheActiveModelSucceedsAndLeavesTheSettings) {
  const fs::path model = image::asset_path::image_models_dir(paths()) / "active.safetensors";
  touch(model);
  state_->settings->write_blocking()->active_image_model_id = "active";
  *state_->active_image_model_id->write_blocking() = "active";
  // Subscribed before the delete, because a broadcast sent earlier than the subscription would not
  // reach this receiver and the last check would pass without proving anything.
  auto peers = state_->peer_broadcast.subscribe();
  auto s = session();
  EXPECT_EQ(del(s, AssetKind::image_model, {{"model_id", "active"}}),
            (json{{"type", "delete_image_model_ok"}, {"request_id", "d"}, {"model_id", "active"}}));
  EXPECT_FALSE(fs::exists(model));
  // Neither the stored setting nor the live value is cleared, so the active id may name a file
  // that is gone. Code that reads it has to cope with a missing model.
  EXPECT_EQ(state_->settings->read_blocking()->active_image_model_id, std::optional<std::string>("active"));
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), std::optional<std::string>("active"));
  EXPECT_FALSE(peers.try_receive()) << "no other phone is told";
}

}  // namespace
}  // namespace quorva::testing

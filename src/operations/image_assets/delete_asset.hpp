#pragma once
// Deleting an installed image model or LoRA: the file of that id in the live settings' download folders,
// with its side files. Deleting the last bare Flux diffusion model can also sweep the Flux companions it
// leaves without a user (the window asks for that; a phone's delete leaves them for its own companion
// requests to manage).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "image/state/types.hpp"
#include "operations/image_assets/context.hpp"

namespace quorva::operations::image_assets {

inline constexpr std::size_t kMaxAssetIdBytes = 512;

struct DeleteError {
  enum class Kind {
    invalid_id,  // empty, over 512 bytes, or with a control character
    not_found,   // no file of that id in the kind's folder
    io,          // the file is there but did not go
  };
  Kind kind = Kind::io;
  std::string detail;  // for io: the removal's error code
};

struct DeleteAsset {
  std::string id;
  AssetKind kind = AssetKind::image_model;
  bool sweep_orphaned_companions = false;  // the window's delete; ignored for a LoRA
};

// 1..512 bytes without a control character (C0, DEL, C1); the text is taken as given.
bool valid_asset_id(std::string_view id);

boost::asio::awaitable<std::expected<void, DeleteError>> delete_asset(const Context& context, DeleteAsset request);

// Whether deleting the model `id` leaves the Flux companions without a user: it is a bare Flux diffusion
// model and no other listed model is one.
bool companions_orphaned_by(const std::vector<image::state::ImageModelInfo>& models, std::string_view id);

// Removes the three companion files from `models_dir` in slot order (VAE, CLIP-L, T5-XXL), logging each; a
// missing file is passed over. The companion installer owns these names; this sweep only removes them.
void remove_orphaned_companions(const std::filesystem::path& models_dir);

}  // namespace quorva::operations::image_assets

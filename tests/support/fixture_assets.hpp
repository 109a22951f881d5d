#pragma once
// tests/support/fixtures/dist compiled into an asset table, as the program compiles the front end.

#include <filesystem>

#include "shell/assets.hpp"
#include "support/paths.hpp"

namespace quorva::testing {

const shell::assets::AssetTable& fixture_assets();

// The fixture distribution directory on disk (for comparing the table with the files).
inline std::filesystem::path fixture_dist_dir() { return fixture_dir() / "dist"; }

}  // namespace quorva::testing

#pragma once
// tests/support/fixtures/dist compiled into an asset table, as the program compiles the front end.

#include "shell/assets.hpp"

namespace quorva::testing {

const shell::assets::AssetTable& fixture_assets();

// The fixture distribution directory on disk (for comparing the table with the files).
inline const char* fixture_dist_dir() { return QUORVA_TEST_SOURCE_DIR "/support/fixtures/dist"; }

}  // namespace quorva::testing

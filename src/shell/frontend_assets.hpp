#pragma once
// The front end's production build (frontend/dist), compiled into the program. Defined by a generated
// source that only the program links (src/CMakeLists.txt), so the core and its tests never need it.

#include "shell/assets.hpp"

namespace quorva::shell::frontend_assets {

const assets::AssetTable& embedded();

}  // namespace quorva::shell::frontend_assets

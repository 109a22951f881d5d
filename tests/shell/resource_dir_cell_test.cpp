#include <gtest/gtest.h>

#include "image/asset_path.hpp"
#include "shell/setup.hpp"

// The set-up fills the cell the image runner discovery reads: one cell, not two.
TEST(ResourceDirectory, IsTheImageSidesCell) {
  EXPECT_EQ(&quorva::shell::resource_directory(), &quorva::image::asset_path::RESOURCE_DIR());
}

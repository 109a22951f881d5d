/*
 * Turns path macros supplied by the build into filesystem paths; the fixture folder is derived
 * from the test source folder.
 */
#include "support/paths.hpp"

namespace quorva::testing {

std::filesystem::path standin_dir() { return QUORVA_STANDIN_DIR; }

std::filesystem::path test_source_dir() { return QUORVA_TEST_SOURCE_DIR; }

std::filesystem::path fixture_dir() { return test_source_dir() / "support" / "fixtures"; }

std::filesystem::path desktop_program() { return QUORVA_DESKTOP_PROGRAM; }

}  // namespace quorva::testing

#pragma once
// Where tests find the checkout's files and the build's programs. Only paths.cpp knows the absolute folders,
// so every other test source compiles to the same command in any clone and build folder.

#include <filesystem>

namespace quorva::testing {

// The stand-in programs built from tests/support/programs (<name>.cpp becomes standin_dir() / <name>).
std::filesystem::path standin_dir();

// The tests/ folder of this checkout.
std::filesystem::path test_source_dir();

// tests/support/fixtures of this checkout.
std::filesystem::path fixture_dir();

// The built quorva-desktop program (built first for the tests that ask for it); empty when the build has none.
std::filesystem::path desktop_program();

}  // namespace quorva::testing

# Starts the real program; closes its window through X like a window manager would.
set(QUORVA_TEST_PROGRAM ON)
find_package(X11 REQUIRED)
set(QUORVA_TEST_LIBRARIES quorva_fixture_assets X11::X11)

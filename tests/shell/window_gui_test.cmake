# The test reads the web view through WebKitGTK's own functions, which the program loads at run time.
set(QUORVA_TEST_LIBRARIES quorva_fixture_assets PkgConfig::WEBKIT)

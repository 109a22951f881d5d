# Starts the real program.
set(QUORVA_TEST_PROGRAM ON)
set(QUORVA_TEST_LIBRARIES quorva_fixture_assets)

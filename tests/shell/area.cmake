# The shell's asset tests read the fixture front end compiled into a table.
set(QUORVA_TEST_LIBRARIES quorva_fixture_assets)

# Starts the test build of the program with the catalog's REST base and search index at a loopback stand-in
# whose index fails on its side, and searches the catalog from the Images page with xdotool.
set(QUORVA_TEST_PROGRAM ON)

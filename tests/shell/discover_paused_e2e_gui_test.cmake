# Starts the test build of the program with the model hub at the fake hub this test runs, on a home with a
# paused download of one of its files, and drives its Discover page with xdotool.
set(QUORVA_TEST_PROGRAM ON)

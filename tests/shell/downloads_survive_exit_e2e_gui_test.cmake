# Starts the test build of the program with the model hub at a loopback stand-in, drives its Downloads page
# with xdotool and ends it by signals.
set(QUORVA_TEST_PROGRAM ON)

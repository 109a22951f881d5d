# Starts the test build of the program with the model hub at a loopback stand-in, on a home whose list of
# paused downloads is damaged, and drives its Downloads page with xdotool.
set(QUORVA_TEST_PROGRAM ON)

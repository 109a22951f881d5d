# Starts the test build of the program with a tray host stand-in, kills its WebKit web process from outside
# and drives the window with xdotool.
set(QUORVA_TEST_PROGRAM ON)

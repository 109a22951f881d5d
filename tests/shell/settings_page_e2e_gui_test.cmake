# Starts the real program and drives its Settings page with xdotool, the folder picker included.
set(QUORVA_TEST_PROGRAM ON)

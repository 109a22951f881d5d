# Starts the test build of the program (engine on a free port, the stand-in llama-server in its home, no image
# models) and shows its Images page with xdotool.
set(QUORVA_TEST_PROGRAM ON)

# Starts the test build of the program (engine and resident image server on free ports, the stand-in
# llama-server in its home, the stand-in sd-server through "QUORVA_IMAGE_SERVER", two fixture image models,
# the model hub at a loopback stand-in) and drives its Images page with xdotool.
set(QUORVA_TEST_PROGRAM ON)

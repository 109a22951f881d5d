# Starts the test build of the program (engine on a free port, the stand-in llama-server in its home) and
# drives the Models page settings drawer with xdotool.

# Starts the test build of the program (engine on a free port, the stand-in llama-server in its home) and
# shows its Home and Diagnostics pages; xclip reads the copied dump back.

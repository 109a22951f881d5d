# Starts the test build of the program (engine on a free port, no image models) with the catalog's REST base,
# search index, file host and image host at loopback stand-ins, and installs a model from the Images page's
# catalog search with xdotool.
set(QUORVA_TEST_PROGRAM ON)

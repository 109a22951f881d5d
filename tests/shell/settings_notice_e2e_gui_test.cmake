# Starts the test build of the program (engine on a free port) and
# shows the notice of a damaged settings file and a model whose header cannot be read.

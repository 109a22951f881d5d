# Starts the test build of the program with the model hub and the catalog at loopback stand-ins, fails one
# install from Discover and one from the Images page on their checks, and shows each failure's sentence on
# its page and on the Downloads page.
set(QUORVA_TEST_PROGRAM ON)

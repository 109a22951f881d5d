# Starts the real program in a user namespace of its own and sends junk at its pairing dialog; zbarimg reads
# the QR code off screenshots.
set(QUORVA_TEST_PROGRAM ON)

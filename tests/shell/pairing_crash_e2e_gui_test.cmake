# Starts the real program in a user namespace of its own and kills it in the middle of a pairing; zbarimg reads
# the QR code off screenshots.
set(QUORVA_TEST_PROGRAM ON)

# Starts the real program and drives its Phones page with xdotool; zbarimg reads the QR code off a screenshot.
set(QUORVA_TEST_PROGRAM ON)

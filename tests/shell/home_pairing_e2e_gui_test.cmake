# Starts the test build of the program (every outside origin at loopback) and drives Home's Pair a phone with
# xdotool; zbarimg reads the QR code off a screenshot.

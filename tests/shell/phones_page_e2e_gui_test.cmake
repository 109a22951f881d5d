# Starts the test build of the program (every outside origin at loopback) and drives its Phones page with
# xdotool; zbarimg reads the QR code off a screenshot.

# Starts the test build of the program (every outside origin at loopback) and drives its Settings page with
# xdotool, the folder picker included.

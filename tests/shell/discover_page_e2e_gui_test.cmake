# Starts the test build of the program with the model hub and its avatar CDN at the fake hub this test runs,
# and drives its Discover page with xdotool.

# Starts the test build of the program (every outside origin at loopback).

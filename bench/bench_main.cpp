// The main() of every benchmark written with Google Benchmark that has none of its own.
#include "google_figures.hpp"

int main(int argc, char** argv) { return quorva::bench::run_google_benchmarks(argc, argv); }

// Quorva Desktop entry point.
#include <cstdio>

#include "config/paths.hpp"
#include "config/settings.hpp"

int main() {
  // Until the window exists the program loads the settings and says where its data lives.
  const auto settings = quorva::config::load();
  std::printf("Quorva Desktop %s\n", QUORVA_VERSION);
  std::printf("application data directory: %s\n", quorva::config::app_data_dir().c_str());
  std::printf("bridge port: %u\n", static_cast<unsigned>(settings.backend_port));
  return 0;
}

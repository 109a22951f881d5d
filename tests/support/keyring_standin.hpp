#pragma once
// The keyring_standin program (tests/support/programs/keyring_standin.cpp) on a test's own bus, and what it
// holds.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/secret_service_session.hpp"

namespace quorva::testing {

class KeyringStandin {
 public:
  // Starts it with `args` on the bus at `bus_address` and waits until it owns org.freedesktop.secrets.
  // Throws std::runtime_error when it does not within 20 s.
  KeyringStandin(const std::string& bus_address, const std::vector<std::string>& args);

  // The default collection's items: attribute "key" → secret text.
  std::map<std::string, std::string> items() const;
  // The methods it received, in order.
  std::vector<std::string> calls() const;

 private:
  std::string address_;
  std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace quorva::testing

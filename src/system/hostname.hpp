#pragma once
// The name by which this computer presents itself to a paired phone: the first usable answer of
// /etc/machine-info (PRETTY_HOSTNAME), /etc/hostname, the `hostname` program and $HOSTNAME, cleaned into
// one short single-line label, else "Quorva Desktop". Never fails; nothing is cached.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorva::system::hostname {

inline constexpr std::string_view kFallbackName = "Quorva Desktop";

// Where the sources are; tests point them into a temporary directory.
struct HostnameSources {
  std::filesystem::path machine_info = "/etc/machine-info";
  std::filesystem::path hostname_file = "/etc/hostname";
  std::string hostname_program = "hostname";  // looked up on PATH unless it holds a '/'
  std::string env_var = "HOSTNAME";
  // A program that does not answer in this time is killed and skipped.
  std::chrono::milliseconds program_timeout{2000};
};

std::string device_hostname();
std::string device_hostname(const HostnameSources& sources);

// The cleaning applied to the first candidate (exposed for tests).
std::string clean(std::string_view candidate);

}  // namespace quorva::system::hostname

#pragma once
// Runs tests/support/bridge_phone.py, the phone built on python3-dissononce (a Noise implementation
// independent of the program's own), once: it connects to the bridge on 127.0.0.1, sends the frames,
// reads up to a frame of the given type and disconnects.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/fingerprint.hpp"
#include "crypto/static_keypair.hpp"
#include "support/paths.hpp"
#include "support/piped_child.hpp"

namespace quorva::testing {

inline std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  char buf[3];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

inline std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The phone's report ("device_key", "static_public", "handshake_hash") with "frames" holding the frames it
// received as JSON; null when the run failed (the reason is a test failure here, unless `may_fail`).
inline nlohmann::json run_python_phone(std::uint16_t port, const crypto::StaticKeypair& identity,
                                       std::span<const std::uint8_t> desktop, std::span<const std::uint8_t> psk,
                                       const std::vector<nlohmann::json>& frames, const std::string& until,
                                       bool may_fail = false) {
  std::vector<std::string> argv = {"/usr/bin/python3", (test_source_dir() / "support/bridge_phone.py").string(),
                                   "--host", "127.0.0.1", "--port", std::to_string(port), "--static",
                                   hex(identity.private_key), "--remote", hex(desktop), "--psk", hex(psk), "--label",
                                   std::string(crypto::kDeviceKeyLabel), "--until", until, "--timeout", "30"};
  for (const auto& f : frames) {
    argv.push_back("--send");
    argv.push_back(f.dump());
  }
  PipedChild py(argv);
  py.close_input();
  std::string out;
  while (auto chunk = py.read_exact(1, std::chrono::seconds(40))) out.push_back(static_cast<char>((*chunk)[0]));
  const int status = py.wait();
  if (!may_fail) {
    EXPECT_EQ(status, 0) << py.stderr_text();
  }
  if (status != 0) return nlohmann::json();
  auto report = nlohmann::json::parse(out);
  nlohmann::json received = nlohmann::json::array();
  for (const auto& text : report["received"]) received.push_back(nlohmann::json::parse(text.get<std::string>()));
  report["frames"] = received;
  return report;
}

}  // namespace quorva::testing

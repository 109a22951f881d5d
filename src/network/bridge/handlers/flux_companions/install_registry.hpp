#pragma once
// The phones' Flux companion installs by install id, each with the cancel flag its task reads. Apart from
// the window's own registry (and each entry marked as a phone's): a phone's cancel never reaches a window
// install, nor the reverse.

#include <string>
#include <string_view>

#include "operations/flux_companions.hpp"

namespace quorva::network::bridge::handlers::flux_companions::install_registry {

using CancelFlag = operations::flux_companions::CancelFlag;

// Created on first use, never dropped.
operations::flux_companions::InstallRegistry& REG();

// 32 lower-case hex digits of 16 random bytes.
std::string new_install_id();

// Stores a fresh flag (false) under `install_id`, replacing an earlier entry of that id, and returns it.
CancelFlag register_install(std::string install_id);

// Raises the flag of a registered id and answers true; false for an id not registered. The entry stays
// until unregister_install, so a second cancel answers true again.
bool cancel_install(std::string_view install_id);

void unregister_install(std::string_view install_id);

}  // namespace quorva::network::bridge::handlers::flux_companions::install_registry

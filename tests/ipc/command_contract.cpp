// Writes the command table's contract (ipc/contract.hpp), with every window event, to the file named by its
// one argument. Built and run by CMake; the front end's tests read the file.
#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

#include "ipc/command_table.hpp"
#include "ipc/contract.hpp"
#include "shell/events.hpp"

int main(int argc, char** argv) {
  using namespace quorva;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
    return 2;
  }
  try {
    std::vector<ipc::CommandInfo> infos;
    for (const auto& c : ipc::assemble_commands({})) infos.push_back(c.info);
    const std::string text = ipc::contract::write(infos, shell::events::window_events());
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

// tolvo: builds the command tree, runs it on the process arguments and turns a returned error
// into exit status 1. Nothing else in the program ends the process.
#include <iostream>

#include "agent/commands.h"
#include "cli/command.h"
#include "dispatcher/commands.h"
#include "forgejo/commands.h"
#include "matrix/commands.h"
#include "tools/commands.h"
#include "tools/webapp/commands.h"

int main(int argc, char** argv) {
  using namespace tolvo;
  cli::Command root("tolvo", "KOBU tolvo monorepo toolkit");
  agent::addCommands(root);
  dispatcher::addCommands(root);
  forgejo::addCommands(root);
  matrix::addCommands(root);
  tools::addCommands(root);
  webapp::addCommands(root);
  cli::addBuiltinCommands(root);

  cli::Args args(argv + 1, argv + argc);
  auto status = cli::execute(root, args, std::cout, std::cerr, std::cin);
  std::cout.flush();
  if (!status) {
    std::cerr << status.error().message() << "\n";
    return 1;
  }
  return 0;
}

#pragma once

#include "cli/command.h"

namespace tolvo::matrix {

// Attaches this module's commands to the root of the tree.
void addCommands(cli::Command& root);

}  // namespace tolvo::matrix

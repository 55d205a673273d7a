#pragma once

#include "cli/command.h"

namespace tolvo::webapp {

// Attaches `webapp` and its commands to the root of the tree.
void addCommands(cli::Command& root);

}  // namespace tolvo::webapp

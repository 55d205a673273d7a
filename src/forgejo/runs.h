// The run operations of the issue, comment, pull-request, CI and admin commands; commands.cpp
// attaches them to the tree.
#pragma once

#include <istream>
#include <string>

#include "base/error.h"
#include "cli/command.h"

namespace tolvo::forgejo {

Status runIssueView(cli::Command& cmd, const cli::Args& args);
Status runIssueList(cli::Command& cmd, const cli::Args& args);
Status runIssueCreate(cli::Command& cmd, const cli::Args& args);
Status runComment(cli::Command& cmd, const cli::Args& args);

Status runPRCreate(cli::Command& cmd, const cli::Args& args);
Status runPRList(cli::Command& cmd, const cli::Args& args);
Status runPRView(cli::Command& cmd, const cli::Args& args);
Status runPRMerge(cli::Command& cmd, const cli::Args& args);
Status runPRClose(cli::Command& cmd, const cli::Args& args);

Status runCILogs(cli::Command& cmd, const cli::Args& args);
Status runCIStatus(cli::Command& cmd, const cli::Args& args);
Status runCIWorkflowList(cli::Command& cmd, const cli::Args& args);
Status runCIWorkflowRun(cli::Command& cmd, const cli::Args& args);

Status runForgejoProvision(cli::Command& cmd, const cli::Args& args);
Status runForgejoMirrorRepo(cli::Command& cmd, const cli::Args& args);

// All of standard input; a read failure reads "reading stdin: %w".
Result<std::string> readStdin(std::istream& in);

}  // namespace tolvo::forgejo

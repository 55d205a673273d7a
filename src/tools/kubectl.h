// Running kubectl. The cluster commands take the way to run it as a parameter, so tests can record
// the calls (or point at a stub) instead of touching a cluster.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::tools {

// Runs kubectl with `args` (without the program name), feeding `stdinData` on its standard input
// when there is any, and returns the child's failure, if any.
using KubectlRunner =
    std::function<Status(const std::optional<std::string>& stdinData, const std::vector<std::string>& args)>;

// kubectl from $PATH. Its standard output and standard error are ours, so its own messages reach
// the operator unchanged; without data its standard input is /dev/null. Errors read
// `exec: "kubectl": executable file not found in $PATH` or "exit status 1".
Status defaultKubectlRunner(const std::optional<std::string>& stdinData,
                            const std::vector<std::string>& args);

}  // namespace tolvo::tools

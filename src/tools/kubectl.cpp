#include "tools/kubectl.h"

#include <cstdio>
#include <iostream>

#include "base/process.h"

namespace tolvo::tools {

Status defaultKubectlRunner(const std::optional<std::string>& stdinData,
                            const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back("kubectl");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinData = stdinData;
  options.captureStdout = false;
  options.captureStderr = false;
  // kubectl writes straight to our descriptors; what we printed before it must come first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  auto result = base::runProcess(options);
  if (!result) return std::unexpected(result.error());
  if (!result->success()) return std::unexpected(base::exitError(*result));
  return {};
}

}  // namespace tolvo::tools

#include "tools/kubectl.h"

#include <cstdio>
#include <iostream>

#include <openssl/crypto.h>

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
  // The input may be a Secret manifest: leave no copy of it behind in freed memory.
  if (options.stdinData && !options.stdinData->empty()) {
    OPENSSL_cleanse(options.stdinData->data(), options.stdinData->size());
  }
  if (!result) return std::unexpected(result.error());
  if (!result->success()) return std::unexpected(base::exitError(*result));
  return {};
}

}  // namespace tolvo::tools

// Runs the built tolvo executable as a child process for end-to-end tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace tolvo::testing {

struct TolvoRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct TolvoOptions {
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
  std::string input;
};

inline TolvoRun runTolvo(const std::vector<std::string>& args, const TolvoOptions& opts = {}) {
  base::ProcessOptions p;
  p.argv = {TOLVO_BINARY};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.stdinData = opts.input;
  p.extraEnv = opts.env;
  p.cwd = opts.cwd;
  auto r = base::runProcess(p);
  if (!r) return {-1, "", r.error().message()};
  return {r->exitCode, r->out, r->err};
}

}  // namespace tolvo::testing

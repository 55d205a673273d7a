// Child processes for the benchmarks: the services under test and the reference programs, started
// with posix_spawn so that their pids are ours to read /proc from, time and stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::bench {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A long-running child with its standard output and error in files; stopped with SIGTERM (then
// SIGKILL) when it goes out of scope.
class Service {
 public:
  Service() = default;
  Service(std::vector<std::string> argv, const EnvList& env, const std::string& outFile,
          const std::string& errFile, const std::string& cwd = "");
  ~Service() { stop(); }
  Service(Service&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Service& operator=(Service&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running() const;
  // SIGTERM, up to `grace` to end, then SIGKILL; reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(6000));

 private:
  pid_t pid_ = -1;
};

// VmRSS of the process in KiB, or -1.
long rssKiB(pid_t pid);

// VmRSS split into its anonymous part (heap, stacks) and its file part (the program and its
// shared libraries, mostly shared with every other process that maps them), in KiB; -1 if unknown.
struct Resident {
  long total = -1, anon = -1, file = -1;
};
Resident residentKiB(pid_t pid);

// Mean cost of one spawn + exec + exit + wait of the program over `runs` runs (output to
// /dev/null), in microseconds: wall time, and the child's CPU time (user + system), which other
// load on the machine disturbs less. Both -1 if a run failed to start or exited non-zero.
struct StartCost {
  double wall = 0, cpu = 0;
};
StartCost meanStartMicros(const std::vector<std::string>& argv, const EnvList& env, int runs,
                          const std::string& cwd = "");

// A program looked up in PATH, "" when absent.
std::string findProgram(const std::string& name);

}  // namespace tolvo::bench

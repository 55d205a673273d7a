// Child processes: one wrapper over posix_spawn. runProcess() runs a program to completion with
// optional standard-input data and captured output; ChildProcess keeps a long-running child that
// we talk to over pipes.
//
// Every descriptor made here is close-on-exec, so one child never holds another child's pipes
// open. Spawning the first child ignores SIGPIPE for the whole process: a child that closes its
// standard input must give us EPIPE to report, not kill us. Children start with default signal
// dispositions and an empty signal mask whatever ours are.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvo::base {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in $PATH unless it contains a '/'
  std::optional<std::string> stdinData;  // nullopt: stdin from /dev/null unless passStdin
  bool passStdin = false;
  bool captureStdout = true;
  bool captureStderr = true;  // false: inherited (passed through)
  std::vector<std::pair<std::string, std::string>> extraEnv;  // added to (and overriding) ours
  std::string cwd;  // empty: inherit
};

struct ProcessResult {
  int exitCode = -1;   // -1 when the child was ended by a signal
  int termSignal = 0;  // the signal that ended it, else 0
  std::string out, err;
  bool success() const { return exitCode == 0 && termSignal == 0; }
};

// Runs the program to completion. Standard-input data is fed while both outputs are read, so large
// data in both directions cannot deadlock; a child that stops reading its input early is not an
// error. Only failing to start it is an error: `exec: "nosuch": executable file not found in
// $PATH`. A non-zero exit is reported in the result; see exitError().
Result<ProcessResult> runProcess(const ProcessOptions& options);

// How a finished child failed, in the usual words: "exit status 3", "signal: killed".
Error exitError(const ProcessResult& result);

enum class Stdio {
  pipe,     // a pipe whose other end we hold
  inherit,  // our own descriptor
  null,     // /dev/null
};

struct ChildPipes {
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::inherit;
};

// A running child. The ProcessOptions' stdin and capture fields are not used here: `pipes` says
// what each stream is connected to, and the caller reads the output pipes itself (usually from
// its own thread).
//
// kill() may be called from any thread, also while another thread blocks in wait() or waitFor();
// the other members are for one thread at a time. The destructor kills and reaps a child that is
// still running, so none is left behind as a zombie.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(const ProcessOptions& options,
                                                     ChildPipes pipes);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Our ends of the pipes; -1 for a stream that is not a pipe (or was closed).
  int stdinFd() const { return stdinFd_; }
  int stdoutFd() const { return stdoutFd_; }
  int stderrFd() const { return stderrFd_; }

  // Writes all of data to the child's standard input. A child that has gone away gives an error
  // ("write to child: broken pipe").
  Status writeAll(std::string_view data);
  // Lets the child see end of input.
  void closeStdin();

  // Waits for the child to end and reaps it. It only waits: close the input first if the child
  // reads it to the end, and keep reading its output pipes if it may fill them. out/err stay
  // empty; the caller owns the pipes. Once reaped, later calls give the same result.
  Result<ProcessResult> wait();
  // The same with a time limit; nullopt while the child is still running.
  std::optional<ProcessResult> waitFor(std::chrono::nanoseconds timeout);

  // Sends a signal unless the child has already been reaped.
  void kill(int sig = SIGKILL);

 private:
  ChildProcess() = default;
  // Reaps the child if it has exited (without blocking); true when it is reaped.
  bool reapIfExited();

  int pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::mutex mu_;  // guards reaped_/result_ against kill() racing the reap (pid reuse)
  bool reaped_ = false;
  ProcessResult result_;
};

}  // namespace tolvo::base

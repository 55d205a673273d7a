/*
 * Starts child processes with posix_spawn and records how they end. ChildProcess::spawn checks the
 * folder and makes close-on-exec pipes for the streams marked as pipes. It wires those pipes to
 * descriptors 0 to 2 through spawn file actions, resets the child's signal state, and hands our
 * pipe ends to a new ChildProcess. Reaping happens only in reapIfExited, under mu_, and kill()
 * takes the same lock, so no signal goes to a pid after it is reaped. runProcess builds on spawn:
 * it polls standard input and both outputs until all are closed, then waits.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

namespace tolvo::base {
namespace {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor off so the destructor no longer closes it; spawn uses this to pass our
  // pipe ends to the ChildProcess.
  int release() { return std::exchange(fd_, -1); }
  // Closes whatever is held before taking the new descriptor; -1 means empty.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void ignoreSigpipeOnce() {
  static std::once_flag once;
  // call_once makes concurrent first spawns install the handler only once; the setting is for the
  // whole process.
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Our environment with `extra` added; a name given again replaces the earlier value.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  // Copies every current NAME=value string; extra entries are applied over this copy.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : extra) {
    // Matches the exact name followed by '=': for "PATH" it drops "PATH=/bin" but keeps "PATHX=1".
    // It runs again for each entry, so a later duplicate in `extra` removes the one pushed before
    // it, and the last one wins.
    std::erase_if(env, [&](const std::string& kv) {
      return kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name);
    });
    env.push_back(name + "=" + value);
  }
  return env;
}

// Only exited or signalled statuses change r; any other status leaves its fields as they were.
void fillStatus(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
    r.termSignal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.termSignal = WTERMSIG(status);
  }
}

Error spawnError(const std::string& program, int err) {
  // With a slash nothing was searched, so the error names the path as given.
  if (program.find('/') != std::string::npos) return osError("fork/exec " + program, err);
  if (err == ENOENT) {
    // Without a slash, ENOENT means the $PATH search found nothing; the errno stays the error's
    // code.
    return Error("exec: \"" + program + "\": executable file not found in $PATH", err);
  }
  return osError("exec: \"" + program + "\"", err);
}

// The words the usual signal names go by in exit errors ("signal: killed").
const char* signalWords(int sig) {
  static constexpr std::array<const char*, 32> kWords = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Indexes by signal number, so 9 gives "killed". Zero and numbers of 32 or more give nullptr,
  // and exitError then writes "signal: signal N".
  return sig > 0 && sig < static_cast<int>(kWords.size()) ? kWords[sig] : nullptr;
}

}  // namespace

Error exitError(const ProcessResult& result) {
  // A signal is checked first because exitCode is then -1 and would read as "exit status -1".
  if (result.termSignal != 0) {
    const char* words = signalWords(result.termSignal);
    return Error(words != nullptr ? fmt::format("signal: {}", words)
                                  : fmt::format("signal: signal {}", result.termSignal));
  }
  return Error(fmt::format("exit status {}", result.exitCode));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ProcessOptions& options,
                                                          ChildPipes pipes) {
  // Rejected before any pipe or spawn state exists, so nothing needs cleaning up.
  if (options.argv.empty() || options.argv[0].empty()) return fail("exec: no command");
  const std::string& program = options.argv[0];
  // posix_spawn would report a missing folder as ENOENT, which reads like a missing program.
  if (!options.cwd.empty()) {
    struct stat st {};
    // stat failing gives its errno, and an existing non-folder gives ENOTDIR; the test sees "chdir
    // <dir>: no such file or directory".
    const int err = ::stat(options.cwd.c_str(), &st) != 0 ? errno
                    : !S_ISDIR(st.st_mode)                 ? ENOTDIR
                                                           : 0;
    if (err != 0) return std::unexpected(osError("chdir " + options.cwd, err));
  }
  // Must come before any write to a child's pipe can fail; setsigdefault below gives the child the
  // default SIGPIPE back.
  ignoreSigpipeOnce();

  // ours[i] is kept by us; theirs[i] becomes the child's descriptor i and is closed here after.
  std::array<Fd, 3> ours, theirs;
  const std::array<Stdio, 3> modes = {pipes.in, pipes.out, pipes.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::pipe) continue;
    int p[2];
    // If this fails partway, the Fd arrays close the pipes already made when the function returns.
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(osError("pipe", errno));
    // The child reads stdin from p[0] and writes its outputs to p[1].
    ours[i].reset(i == 0 ? p[1] : p[0]);
    theirs[i].reset(i == 0 ? p[0] : p[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      // dup2 leaves the new descriptor i without close-on-exec, so only descriptors 0 to 2 reach
      // the program.
      posix_spawn_file_actions_adddup2(&actions, theirs[i].get(), i);
    } else if (modes[i] == Stdio::null) {
      // Stdio::inherit adds no action, so the child keeps our descriptor i.
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The change of folder happens in the child before exec; the stat above has already given the
  // clearer error for a bad folder.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Whatever we ignore or block (SIGPIPE above, signals a watcher handles) must not leak into
  // the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask plus default handling for every signal, applied only when the flags below are
  // set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = buildEnv(options.extraEnv);
  std::vector<char*> envp, argv;
  // The pointers refer into env and options.argv, which outlive the spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // const_cast only fits the posix_spawn signature, which takes char* const[].
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool hasSlash = program.find('/') != std::string::npos;
  // The choice matches spawnError's wording: only a name without a slash is searched in $PATH.
  int err = (hasSlash ? posix_spawn : posix_spawnp)(&pid, program.c_str(), &actions, &attr,
                                                    argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // On failure the Fd arrays close both ends of every pipe as they go out of scope.
  if (err != 0) return std::unexpected(spawnError(program, err));

  // make_unique cannot reach the private constructor.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // The child's ends in `theirs` are closed on return, so only the child holds them; otherwise we
  // would never see end of output or EPIPE.
  child->stdinFd_ = ours[0].release();
  child->stdoutFd_ = ours[1].release();
  child->stderrFd_ = ours[2].release();
  return child;
}

// The pipes are closed only after the reap.
ChildProcess::~ChildProcess() {
  // Both do nothing once the child is reaped.
  kill(SIGKILL);
  (void)wait();
  for (int fd : {stdinFd_, stdoutFd_, stderrFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Status ChildProcess::writeAll(std::string_view data) {
  if (stdinFd_ < 0) return fail("write to child: standard input is not open");
  // Loops over partial writes. EAGAIN only arises on a non-blocking descriptor, and then poll
  // waits for room; EINTR retries.
  while (!data.empty()) {
    ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      pollfd p{stdinFd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      // Because SIGPIPE is ignored, a child that has gone away shows up here as EPIPE.
      return std::unexpected(osError("write to child", errno));
    }
  }
  return {};
}

void ChildProcess::closeStdin() {
  // exchange marks it closed, so later calls and the destructor do not close the number again.
  if (stdinFd_ >= 0) ::close(std::exchange(stdinFd_, -1));
}

bool ChildProcess::reapIfExited() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    // WNOHANG returns 0 while the child runs, which leaves reaped_ false.
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    fillStatus(result_, status);
    reaped_ = true;
  } else if (r < 0) {
    // Marking it reaped stops kill() from signalling a pid that may already belong to another
    // process.
    reaped_ = true;  // someone else reaped it (ECHILD): nothing left to wait for
  }
  return reaped_;
}

Result<ProcessResult> ChildProcess::wait() {
  // Wait without reaping, so the pid stays ours until reapIfExited() takes it under the lock
  // that kill() also holds.
  siginfo_t info{};
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return result_;
    }
    // WNOWAIT blocks until the child exits but leaves it a zombie, so its pid cannot be reused
    // before reapIfExited takes the status under the lock.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    // Marks the pid as reaped, so later kill() calls do nothing.
    if (err == ECHILD) reapIfExited();  // reaped elsewhere: never signal that pid again
    return std::unexpected(osError("wait", err));
  }
  if (!reapIfExited()) return fail("wait: child did not exit");
  std::lock_guard lock(mu_);
  return result_;
}

std::optional<ProcessResult> ChildProcess::waitFor(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  // Polls with a doubling pause: 1, 2, 4, 8, 16, 32, then 50 ms each time. Each sleep is cut to
  // the time left, so a 20 ms limit sleeps 1, 2, 4, 8 and then about 5.
  const auto deadline = steady_clock::now() + timeout;
  nanoseconds pause = milliseconds(1);
  while (!reapIfExited()) {
    auto left = deadline - steady_clock::now();
    if (left <= nanoseconds::zero()) return std::nullopt;
    std::this_thread::sleep_for(std::min<nanoseconds>(pause, left));
    pause = std::min<nanoseconds>(pause * 2, milliseconds(50));
  }
  std::lock_guard lock(mu_);
  return result_;
}

void ChildProcess::kill(int sig) {
  std::lock_guard lock(mu_);
  // Holding mu_ makes the check and the signal one step against reapIfExited.
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

Result<ProcessResult> runProcess(const ProcessOptions& options) {
  ChildPipes pipes;
  // Any stdinData, even empty, makes a pipe; without it, passStdin inherits ours and otherwise the
  // child reads /dev/null.
  pipes.in = options.stdinData ? Stdio::pipe : options.passStdin ? Stdio::inherit : Stdio::null;
  pipes.out = options.captureStdout ? Stdio::pipe : Stdio::inherit;
  pipes.err = options.captureStderr ? Stdio::pipe : Stdio::inherit;
  auto spawned = ChildProcess::spawn(options, pipes);
  if (!spawned) return std::unexpected(spawned.error());
  ChildProcess& child = **spawned;

  // Feed the input and drain both outputs together: a child that writes a lot before reading
  // all of its input would otherwise block on a full pipe while we block writing to it.
  std::string_view pending = options.stdinData ? std::string_view(*options.stdinData) : "";
  if (child.stdinFd() >= 0) {
    // Empty data closes the pipe at once, so the child sees end of input.
    if (pending.empty()) {
      child.closeStdin();
    } else {
      ::fcntl(child.stdinFd(), F_SETFL, ::fcntl(child.stdinFd(), F_GETFL) | O_NONBLOCK);
    }
  }
  std::string out, err;
  bool outOpen = child.stdoutFd() >= 0, errOpen = child.stderrFd() >= 0;
  char buf[65536];
  // A descriptor of -1 in a pollfd is ignored by poll, so closed streams drop out of the loop.
  while (child.stdinFd() >= 0 || outOpen || errOpen) {
    std::array<pollfd, 3> fds = {
        pollfd{child.stdinFd(), POLLOUT, 0},
        pollfd{outOpen ? child.stdoutFd() : -1, POLLIN, 0},
        pollfd{errOpen ? child.stderrFd() : -1, POLLIN, 0},
    };
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("poll", errno));
    }
    // revents also reports POLLERR or POLLHUP once the child closes its end; the write then fails
    // with EPIPE and stdin is closed.
    if (fds[0].revents != 0) {
      // At most 64 KiB per write, the size of buf.
      const size_t chunk = std::min(pending.size(), sizeof buf);
      ssize_t n = ::write(child.stdinFd(), pending.data(), chunk);
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      // A child that stops reading (EPIPE) simply did not want the rest of its input.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) child.closeStdin();
    }
    // One read per wake-up keeps all three streams moving; a read of 0 is end of file and closes
    // that stream.
    auto drain = [&](const pollfd& p, bool& open, std::string& into) -> Status {
      if (p.revents == 0) return {};
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        open = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(osError("read child output", errno));
      }
      return {};
    };
    if (auto s = drain(fds[1], outOpen, out); !s) return std::unexpected(s.error());
    if (auto s = drain(fds[2], errOpen, err); !s) return std::unexpected(s.error());
  }
  // Closed outputs do not mean the child has exited, so wait() still blocks until it does.
  auto result = child.wait();
  if (!result) return result;
  result->out = std::move(out);
  // wait() leaves out and err empty, so the captured text is filled in here.
  result->err = std::move(err);
  return result;
}

}  // namespace tolvo::base

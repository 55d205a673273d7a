/*
 * Runs the agent binary in "--mode rpc" and talks line-delimited JSON with it over its stdin and
 * stdout. A reader thread polls stdout and a wake pipe, splits the stream into lines and parses
 * each as a frame. It records the first ready frame for waitReady and tracks whether the agent is
 * streaming, which route reads to choose between prompt and steer. route writes commands under
 * writeMu_. close ends input, waits for the reader to reap the child, and kills the child if it
 * lingers. The expected order is construct, start, waitReady, any number of route calls, then
 * close, which the destructor also calls.
 */
#include "agent/pi_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"

namespace tolvo::agent {
namespace {

constexpr size_t kInitialLineBuffer = 64 * 1024;
// A line longer than this, or an unfinished line that grows past it, stops the reader for good.
constexpr size_t kMaxLine = 1024 * 1024;

// Partial writes resume from the unwritten remainder; EINTR retries, and any other error returns
// at once.
Status writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) data.remove_prefix(static_cast<size_t>(n));
    else if (n < 0 && errno != EINTR) return std::unexpected(osError("write", errno));
  }
  return {};
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace

// ---- the child -----------------------------------------------------------------------------------

void execProcess::Kill() {
  if (child_) child_->kill(SIGKILL);
}

int execProcess::Pid() { return child_ ? child_->pid() : 0; }

Status execProcess::Wait() {
  if (!child_) return {};
  auto result = child_->wait();
  if (!result) return std::unexpected(result.error());
  if (!result->success()) return std::unexpected(base::exitError(*result));
  return {};
}

Result<spawnedPi> spawnPi(const std::string& binary, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv = {binary, "--mode", "rpc"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto child = base::ChildProcess::spawn(
      options, {.in = base::Stdio::pipe, .out = base::Stdio::pipe, .err = base::Stdio::inherit});
  if (!child) return failWrap("starting " + binary, child.error());
  // Our own copies of the pipe ends, so the backend decides when the child sees end of input.
  spawnedPi out;
  // Duplicates keep close-on-exec, so processes spawned later do not inherit the agent's pipe
  // ends.
  out.stdinFd = ::fcntl((*child)->stdinFd(), F_DUPFD_CLOEXEC, 0);
  out.stdoutFd = ::fcntl((*child)->stdoutFd(), F_DUPFD_CLOEXEC, 0);
  if (out.stdinFd < 0 || out.stdoutFd < 0) {
    const int err = errno;
    for (int fd : {out.stdinFd, out.stdoutFd}) {
      if (fd >= 0) ::close(fd);
    }
    return failWrap("starting " + binary, osError("dup", err));  // the child is killed and reaped
  }
  (*child)->closeStdin();
  out.proc = std::make_unique<execProcess>(std::move(*child));
  return out;
}

// ---- the backend ---------------------------------------------------------------------------------

piRPCBackend::piRPCBackend(std::unique_ptr<piProcess> proc, int stdinFd, int stdoutFd,
                           LineSink logf, piBackendLimits limits)
    : proc_(std::move(proc)),
      stdinFd_(stdinFd),
      stdoutFd_(stdoutFd),
      logf_(std::move(logf)),
      limits_(limits) {
  int fds[2];
  // If pipe2 fails the wake fds are left as they were, and readLoop polls the wake end only when
  // wakeRead_ is non-negative.
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

piRPCBackend::~piRPCBackend() {
  (void)close();
  for (int fd : {stdoutFd_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

void piRPCBackend::log(const std::string& line) const {
  if (logf_) logf_(line + "\n");
}

void piRPCBackend::start() {
  reader_ = std::thread([this] { readLoop(); });
}

void piRPCBackend::reportReady(Status result) {
  std::lock_guard lock(mu_);
  // Only the first result is kept, so readLoop's later "exited before ready" cannot overwrite an
  // earlier success.
  if (!ready_) ready_ = std::move(result);
  cv_.notify_all();
}

Status piRPCBackend::waitReady(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return ready_.has_value(); })) {
    return failf("timed out after {} waiting for pi ready frame", base::formatDuration(timeout));
  }
  // The stored result can be the error readLoop reported, not only success.
  return *ready_;
}

std::optional<piFrame> parsePiFrame(std::string_view raw) {
  auto frame = base::parseJSON(trimSpace(raw));
  if (!frame || !frame->is_object()) return std::nullopt;
  auto t = base::getString(*frame, "type");
  auto i = base::getString(*frame, "id");
  auto c = base::getString(*frame, "command");
  auto e = base::getString(*frame, "error");
  auto s = base::getBool(*frame, "success");
  // If any of the five lookups yields no value, the line is treated as unparseable and logged raw.
  if (!t || !i || !c || !e || !s) return std::nullopt;
  return piFrame{.type = *t, .id = *i, .command = *c, .error = *e, .success = *s};
}

void piRPCBackend::handleLine(const std::string& raw) {
  const std::string line = trimSpace(raw);
  if (line.empty()) return;
  const auto frame = parsePiFrame(line);
  if (!frame) {
    log("pi> (unparseable frame) " + line);
    return;
  }
  const auto& [type, id, command, error, success] = *frame;
  if (type == "ready") {
    if (!readyReported_) {
      readyReported_ = true;
      reportReady({});
    }
  } else if (type == "response") {
    // Responses are logged only in this summary form; the return skips the raw line.
    if (success) log(fmt::format("pi {} [{}] accepted", command, id));
    else log(fmt::format("pi {} [{}] REJECTED: {}", command, id, error));
    return;
  } else if (type == "agent_start") {
    // While this flag is set, route sends every event as steer.
    streaming_.store(true);
  } else if (type == "agent_end") {
    streaming_.store(false);
  }
  log("pi> " + line);
}

void piRPCBackend::readLoop() {
  std::string pending;
  pending.reserve(kInitialLineBuffer);
  std::vector<char> buf(kInitialLineBuffer);
  std::string readError;
  while (true) {
    pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // A timeout of -1 blocks until stdout or the wake pipe has an event.
    const int n = ::poll(fds, wakeRead_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = osError("poll", errno).message();
      break;
    }
    // A wake event stops reading even if stdout still has data, because close() writes it only
    // after a kill.
    if (wakeRead_ >= 0 && fds[1].revents != 0) {
      readError = "read stopped: output still open after the child was killed";
      break;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(stdoutFd_, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readError = osError("read", errno).message();
      break;
    }
    if (got == 0) {
      // A last line without its newline still counts, as a line scanner would give it.
      if (!pending.empty()) handleLine(pending);
      pending.clear();
      break;
    }
    pending.append(buf.data(), static_cast<size_t>(got));
    size_t start = 0;
    bool tooLong = false;
    // Example: pending "a\nbc" handles "a", start becomes 2, and erase keeps "bc" for the next
    // read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) {
        tooLong = true;
        break;
      }
      handleLine(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    if (tooLong || pending.size() > kMaxLine) {
      readError = "token too long";
      break;
    }
  }
  if (!readError.empty()) log("pi stdout scanner: " + readError);
  // Without this, waitReady would block until its timeout whenever the child dies silently.
  if (!readyReported_) reportReady(fail("pi process exited before sending ready"));
  (void)proc_->Wait();
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void piRPCBackend::route(const std::string& eventType, const std::string& body) {
  std::string type;
  // Dispatch and matrix_message events become prompts only when the agent is idle; any other event
  // type is dropped while it is idle.
  if (streaming_.load()) type = "steer";
  else if (eventType == "dispatch" || eventType == "matrix_message") type = "prompt";
  else return;
  // fetch_add returns the old value, so ids start at req_1.
  const std::string id = fmt::format("req_{}", reqSeq_.fetch_add(1) + 1);
  base::OrderedJson command = {{"id", id}, {"type", type}};
  if (auto text = renderWakeupText(body); !text.empty()) command["message"] = std::move(text);
  const std::string line = base::toJSON(command, {.escapeHTML = true}) + "\n";
  std::lock_guard lock(writeMu_);
  Status written = stdinFd_ >= 0 ? writeAllFd(stdinFd_, line)
                                 : Status(fail("write: file already closed"));
  if (!written) log(fmt::format("pi {} [{}] write: {}", type, id, written.error().message()));
}

Status piRPCBackend::close() {
  // call_once lets both the destructor and a failed start call close without closing or joining
  // twice.
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(writeMu_);
      if (stdinFd_ >= 0) ::close(std::exchange(stdinFd_, -1));  // asks the agent to exit
    }
    std::unique_lock lock(mu_);
    // The agent gets limits_.kill to exit on its own before SIGKILL.
    if (!cv_.wait_for(lock, limits_.kill, [&] { return done_; })) {
      lock.unlock();
      log(fmt::format("pi did not exit on stdin close; killing pid {}", proc_->Pid()));
      proc_->Kill();
      lock.lock();
      // Something the child started may still hold its output open; stop reading then, so the
      // read loop can reap the killed child.
      if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return done_; }) && wakeWrite_ >= 0) {
        (void)!::write(wakeWrite_, "x", 1);
      }
    }
    lock.unlock();
    if (reader_.joinable()) reader_.join();
  });
  return {};
}

Result<std::shared_ptr<piRPCBackend>> newPiRPCBackendWithProc(std::unique_ptr<piProcess> proc,
                                                              int stdinFd, int stdoutFd,
                                                              LineSink logf,
                                                              piBackendLimits limits) {
  auto backend =
      std::make_shared<piRPCBackend>(std::move(proc), stdinFd, stdoutFd, std::move(logf), limits);
  backend->start();
  // A missing or failed ready frame tears the backend down and returns the same error.
  if (auto ready = backend->waitReady(limits.ready); !ready) {
    (void)backend->close();
    return std::unexpected(ready.error());
  }
  return backend;
}

Result<std::shared_ptr<piRPCBackend>> newPiRPCBackend(const std::string& binary,
                                                      const std::vector<std::string>& args,
                                                      LineSink logf, piBackendLimits limits) {
  auto spawned = spawnPi(binary, args);
  if (!spawned) return std::unexpected(spawned.error());
  // The pid is read before proc is moved into the backend.
  const int pid = spawned->proc->Pid();
  auto backend = newPiRPCBackendWithProc(std::move(spawned->proc), spawned->stdinFd,
                                         spawned->stdoutFd, logf, limits);
  if (!backend) return backend;
  if (logf) logf(fmt::format("pi rpc backend ready (pid {})\n", pid));
  return backend;
}

}  // namespace tolvo::agent

// Runs the built tolvo executable as a child process for end-to-end tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "fakes/free_port.h"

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

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.

// tolvo running as a child process; both of its output streams are collected as they come.
class TolvoProcess {
 public:
  TolvoProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
           std::string cwd = "") {
    base::ProcessOptions p;
    p.argv = {TOLVO_BINARY};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.extraEnv = std::move(env);
    p.cwd = std::move(cwd);
    auto child = base::ChildProcess::spawn(p, {base::Stdio::null, base::Stdio::pipe, base::Stdio::pipe});
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    outReader_ = std::thread([this] { collect(child_->stdoutFd(), out_); });
    errReader_ = std::thread([this] { collect(child_->stderrFd(), err_); });
  }
  ~TolvoProcess() {
    child_->kill(SIGKILL);
    (void)child_->wait();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Polls standard error until it holds `text`.
  bool waitForErr(const std::string& text, std::chrono::seconds timeout = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Sends the signal and waits for the exit status (-1 if it did not end in time).
  int stop(int sig) {
    child_->kill(sig);
    auto r = child_->waitFor(60s);
    if (r) {  // both streams end with the process
      outReader_.join();
      errReader_.join();
    }
    return r && r->termSignal == 0 ? r->exitCode : -1;
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<base::ChildProcess> child_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};


}  // namespace tolvo::testing

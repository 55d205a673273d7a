#include "base/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tolvo::base {
namespace {

constexpr int kSignals[2] = {SIGINT, SIGTERM};

// Shared with the handler, hence plain lock-free atomics. gInHandler lets the destructor wait
// until no handler can still be writing to the pipe it is about to close.
std::atomic<int> gWriteFd{-1};
std::atomic<int> gInHandler{0};

extern "C" void onSignal(int sig) {
  const int savedErrno = errno;
  gInHandler.fetch_add(1);
  if (int fd = gWriteFd.load(); fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);  // a full pipe already holds plenty of wake-ups
  }
  gInHandler.fetch_sub(1);
  errno = savedErrno;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    // Without a pipe we cannot hear signals safely; leave the default dispositions, so Ctrl-C
    // still ends the program.
    std::perror("signal watcher: pipe");
    return;
  }
  readFd_ = p[0];
  writeFd_ = p[1];
  ::fcntl(writeFd_, F_SETFL, O_NONBLOCK);  // a handler must never block
  gWriteFd.store(writeFd_);
  reader_ = std::thread([this] { run(); });

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &sa, &previous_[i]);
}

SignalWatcher::~SignalWatcher() {
  if (readFd_ < 0) return;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  gWriteFd.store(-1);
  while (gInHandler.load() != 0) std::this_thread::yield();

  const unsigned char quit = 0;
  while (::write(writeFd_, &quit, 1) != 1 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  reader_.join();
  ::close(readFd_);
  ::close(writeFd_);
}

void SignalWatcher::run() {
  while (true) {
    unsigned char byte = 0;
    ssize_t n = ::read(readFd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    int none = 0;
    signal_.compare_exchange_strong(none, byte);  // the first signal is the one reported
    stop_.request_stop();
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

int SignalWatcher::wait(std::stop_token token) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, token, [this] { return signal_.load() != 0; });
  return signal_.load();
}

ShutdownWatcher::ShutdownWatcher(std::optional<std::stop_token> external, std::function<void()> onStop) {
  if (external) {
    stop_ = *external;
  } else {
    signals_.emplace();
    stop_ = signals_->stopToken();
  }
  thread_ = std::thread([this, onStop = std::move(onStop)] {
    // Registered before the lock is taken: a stop that has already come runs the callback here.
    std::stop_callback wake(stop_, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return finished_ || stop_.stop_requested(); });
    // A stop that came before finish() counts even if finish() came before this thread woke.
    if (!stop_.stop_requested()) return;
    lock.unlock();
    onStop();
  });
}

void ShutdownWatcher::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvo::base

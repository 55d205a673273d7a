/*
 * Implements a loopback peer on raw sockets that accepts connections and never finishes answering
 * them. The constructor binds to a system-chosen port and starts an acceptor thread. Each accepted
 * connection gets an Entry and its own worker running serve, which keeps whatever the caller sends
 * and, in drip mode, writes one byte per second. When the caller hangs up, serve stamps the close
 * time, marks the entry done and wakes waitForHangUps. The destructor sets stopping_, which each
 * loop checks every 50 or 100 ms, and then joins all threads.
 */
#include "fakes/stalling_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tolvo::testing {
namespace {

using namespace std::chrono_literals;

// The start of an answer that never completes: a body far longer than anyone waits for.
constexpr std::string_view kDripAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"slot\":";

}  // namespace

StallingPeer::StallingPeer(Mode mode) : mode_(mode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StallingPeer::~StallingPeer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accept
  acceptor_.join();
  for (auto& t : workers_) t.join();  // each polls in short steps and sees stopping_
  ::close(listenFd_);
}

std::string StallingPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StallingPeer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // A 100 ms poll, rather than blocking in accept, lets the loop see stopping_ soon after the
    // destructor sets it. Time-outs and poll errors just go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      // The index is fixed before the worker starts. Entries are only appended and are always
      // touched under mu_, so the index stays valid even when the vector reallocates.
      index = entries_.size();
      entries_.push_back({"", std::chrono::steady_clock::now(), {}, false});
    }
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void StallingPeer::serve(int fd, size_t index) {
  size_t dripped = 0;
  auto next = std::chrono::steady_clock::now();
  bool hungUp = false;
  while (!stopping_ && !hungUp) {
    // Whatever the caller sends is kept; end of input means it hung up.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Besides an orderly close, any receive error other than EAGAIN or EINTR also counts as the
      // caller hanging up.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        hungUp = true;
        break;
      }
      if (n > 0) {
        std::lock_guard lock(mu_);
        entries_[index].request.append(buf, static_cast<size_t>(n));
      }
    }
    if (mode_ == Mode::kDrip && std::chrono::steady_clock::now() >= next) {
      // Once the fixed prefix is used up, spaces follow, so the declared body length is never
      // reached.
      const char byte = dripped < kDripAnswer.size() ? kDripAnswer[dripped] : ' ';
      // A failed send means the caller is gone. MSG_NOSIGNAL keeps a closed socket from raising
      // SIGPIPE in the test process.
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) hungUp = true;
      ++dripped;
      // The next due time advances from the previous one rather than from now, so poll delays do
      // not slow the overall pace.
      next += 1s;
    }
  }
  {
    std::lock_guard lock(mu_);
    entries_[index].closed = std::chrono::steady_clock::now();
    // When the loop ended because stopping_ was set, done stays false, so a shutdown is never
    // reported as the caller hanging up.
    entries_[index].done = hungUp;
  }
  changed_.notify_all();
  ::close(fd);
}

std::vector<StallingPeer::Connection> StallingPeer::connections() const {
  std::lock_guard lock(mu_);
  std::vector<Connection> out;
  const auto now = std::chrono::steady_clock::now();
  for (const Entry& e : entries_) {
    // Open connections are timed up to now, so held keeps growing across calls until the caller
    // hangs up.
    const auto end = e.done ? e.closed : now;
    out.push_back({e.request, std::chrono::duration_cast<std::chrono::milliseconds>(end - e.accepted), e.done});
  }
  return out;
}

bool StallingPeer::waitForHangUps(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // This needs at least n entries, and every entry must be done, including any beyond the first
    // n.
    if (entries_.size() < n) return false;
    for (const Entry& e : entries_) {
      if (!e.done) return false;
    }
    return true;
  });
}

}  // namespace tolvo::testing

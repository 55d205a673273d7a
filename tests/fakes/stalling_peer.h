// A peer that takes connections and then lets the caller down: it never answers, or it drips an
// answer one byte a second. Written on raw sockets, so nothing in it gives up on its own; the
// caller's time limit is the only way out. Every connection is timed from accept to the moment
// the caller hung up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::testing {

class StallingPeer {
 public:
  enum class Mode {
    kSilent,  // reads the request, then says nothing
    kDrip,    // writes a never-ending answer, one byte a second
  };

  // Listens on 127.0.0.1 at a free port.
  explicit StallingPeer(Mode mode);
  ~StallingPeer();
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"

  struct Connection {
    std::string request;             // what arrived, up to the end of the headers at least
    std::chrono::milliseconds held;  // accept to the caller's hang-up (so far, if still open)
    bool closedByCaller = false;
  };
  std::vector<Connection> connections() const;
  // Waits until n connections were made and the caller hung up on all of them; false on time-out.
  bool waitForHangUps(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    std::string request;
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point closed;
    bool done = false;
  };
  void acceptLoop();
  void serve(int fd, size_t index);

  const Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tolvo::testing

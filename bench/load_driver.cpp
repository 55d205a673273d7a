/*
 * Drives HTTP/1.1 load over loopback: runLoad builds one request, starts one thread per
 * connection, and each thread claims request numbers from a shared atomic counter until the total
 * is reached, sending each one over its own keep-alive Connection. Connection::roundTrip sends the
 * request and reads one whole answer into a per-connection buffer. It frames the body by chunked
 * encoding, Content-Length or end of stream, and closes the socket when the server asks. Threads
 * keep latencies and failure counts locally, merge them under a mutex once at the end, and the
 * merged latencies are then sorted, which percentile relies on. requestOnce, waitForPort and
 * freePort reuse the same socket helpers for single probes.
 */
#include "load_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/core.h>

namespace tolvo::bench {
namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Nagle's algorithm is turned off so that each small request goes out at once, instead of
  // waiting for the previous segment to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that stops answering fails the request instead of hanging the whole bench.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// fail with an error instead of raising SIGPIPE. EINTR is retried; a zero return or any other
// error gives false.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ASCII case-insensitive equality for header names and values; the unsigned char cast keeps
// tolower defined for bytes above 127.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One keep-alive connection: requests out, whole answers in.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { close(); }

  // Closes any previous socket and drops buffered bytes, so leftovers from the old connection
  // cannot be read as the next answer.
  bool open() {
    close();
    fd_ = connectTo(port_);
    buf_.clear();
    if (fd_ >= 0) ++connects;
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool isOpen() const { return fd_ >= 0; }

  // The status of the answer, or nullopt when the connection broke before a whole answer came.
  // `sawBytes` says whether any of the answer arrived (if not, a reused connection that the
  // server had closed meanwhile may simply be retried).
  std::optional<int> roundTrip(const std::string& request, bool& sawBytes) {
    sawBytes = false;
    if (!sendAll(fd_, request)) return std::nullopt;
    size_t headerEnd;
    // Reads until the blank line that ends the headers; anything already received past it stays in
    // buf_ as the start of the body.
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
      sawBytes = true;
    }
    sawBytes = true;
    std::string_view head(buf_.data(), headerEnd);
    int status = -1;
    // For "HTTP/1.1 204 No Content", substr(9, 3) is "204". Anything not starting with HTTP/1.
    // leaves -1, which runLoad counts as a failure.
    if (head.size() > 12 && head.starts_with("HTTP/1.")) status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::optional<size_t> length;
    // HTTP/1.0 closes by default unless the server sends keep-alive; 1.1 stays open unless it
    // sends Connection: close.
    bool chunked = false, closeAfter = head.starts_with("HTTP/1.0");
    // pos starts at the end of the status line; each pass takes the text from after one CRLF up to
    // the next CRLF, or to the end of head for the last header.
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Trailing spaces are not trimmed, but strtoull stops at them; a non-numeric value gives
      // length 0.
      if (equalFold(name, "content-length")) length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      else if (equalFold(name, "transfer-encoding") && equalFold(value, "chunked")) chunked = true;
      else if (equalFold(name, "connection") && equalFold(value, "close")) closeAfter = true;
      else if (equalFold(name, "connection") && equalFold(value, "keep-alive")) closeAfter = false;
    }
    // Drops the headers and the 4-byte blank line, leaving the body at the front of buf_.
    buf_.erase(0, headerEnd + 4);
    if (chunked) {
      while (true) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        // The chunk size is hex ("1a" is 26). For "5\r\nhello\r\n", eol is 1, so the loop waits
        // for 1+2+5+2 = 10 bytes and then erases them.
        size_t size = std::strtoull(buf_.substr(0, eol).c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2)
          if (!fill()) return std::nullopt;
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;  // no trailers from the servers we drive
      }
    } else if (length) {
      while (buf_.size() < *length)
        if (!fill()) return std::nullopt;
      // Erases only this body's bytes, so any bytes that follow stay buffered for the next call.
      buf_.erase(0, *length);
    } else {
      // With no framing the body ends when the server closes, so the loop reads until EOF or error
      // and the connection is treated as finished.
      while (fill()) {}
      buf_.clear();
      closeAfter = true;
    }
    // Closing here makes the caller's next isOpen() false, so a fresh connection is opened rather
    // than a retry on a dead one.
    if (closeAfter) close();
    return status;
  }

  // Counts successful opens over the object's life, reopenings included; runLoad adds it to
  // LoadResult::connects.
  std::int64_t connects = 0;

 private:
  // One recv of up to 16 KiB appended to buf_, with EINTR retried. It returns false on EOF, on
  // error, or when the 10 s receive timeout expires.
  bool fill() {
    char chunk[16384];
    while (true) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

// Content-Length is sent whenever there is a body or the method is POST, so an empty POST carries
// Content-Length: 0.
std::string buildRequest(int port, const std::string& method, const std::string& path,
                         const std::string& body) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: tolvo-bench\r\n", method,
                              path, port);
  if (!body.empty() || method == "POST")
    r += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace

// Requires latencyMs sorted, as runLoad leaves it. For p = 99 over 250 values: ceil(247.5) = 248,
// so index 247. p = 0 clamps to the smallest value and p = 100 to the largest.
double LoadResult::percentile(double p) const {
  if (latencyMs.empty()) return 0;
  // Nearest rank: the smallest value with at least p% of the values at or below it.
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(latencyMs.size())));
  return latencyMs[std::clamp<size_t>(rank, 1, latencyMs.size()) - 1];
}

// The mean is over 2xx answers only; failed requests are not in latencyMs.
double LoadResult::meanMs() const {
  if (latencyMs.empty()) return 0;
  return std::accumulate(latencyMs.begin(), latencyMs.end(), 0.0) / static_cast<double>(latencyMs.size());
}

LoadResult runLoad(const LoadOptions& o) {
  const std::string request = buildRequest(o.port, o.method, o.path, o.body);
  // fetch_add hands out 0, 1, 2 and so on, one value per call, so across all threads exactly
  // o.requests iterations run, and none when requests is zero or negative.
  std::atomic<std::int64_t> next = 0;
  std::mutex mu;
  LoadResult result;

  auto worker = [&] {
    Connection conn(o.port);
    std::vector<double> mine;
    // Room for a fair share plus slack, for example 10000 / 8 + 16 = 1266.
    mine.reserve(static_cast<size_t>(o.requests / std::max(1, o.connections) + 16));
    std::int64_t failed = 0;
    while (next.fetch_add(1) < o.requests) {
      std::optional<int> status;
      // One retry: a kept-alive connection the server closed between requests is not a failure.
      const auto start = Clock::now();
      for (int attempt = 0; attempt < 2 && !status; ++attempt) {
        const bool reused = conn.isOpen();
        // If a fresh connection cannot be opened, status stays empty and the request counts as
        // failed.
        if (!reused && !conn.open()) break;
        bool sawBytes = false;
        status = conn.roundTrip(request, sawBytes);
        if (!status) {
          conn.close();
          // A retry happens only when a reused connection broke before any answer byte arrived. A
          // fresh connection failing, or a partly received answer, ends the request as failed.
          if (sawBytes || !reused) break;
        }
      }
      const auto end = Clock::now();
      // Only 2xx answers are timed; other statuses, -1 and broken answers go to failed.
      if (status && *status >= 200 && *status < 300) {
        mine.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      } else {
        ++failed;
      }
    }
    // One lock per thread, taken once after its share is done, so request timing never waits on
    // the mutex.
    std::lock_guard lock(mu);
    result.latencyMs.insert(result.latencyMs.end(), mine.begin(), mine.end());
    result.failed += failed;
    result.connects += conn.connects;
  };

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  // At least one thread runs even when connections is zero or negative.
  for (int i = 0; i < std::max(1, o.connections); ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  // Includes thread start-up and joining: the wall time of the whole run.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // done is the number of 2xx answers, since only those were recorded.
  result.done = static_cast<std::int64_t>(result.latencyMs.size());
  // Sorted once here so that percentile can index directly.
  std::sort(result.latencyMs.begin(), result.latencyMs.end());
  return result;
}

// Returns any status, not only 2xx. It returns -1 when the connect fails or the answer is
// incomplete; the Connection destructor closes the socket.
int requestOnce(int port, const std::string& method, const std::string& path, const std::string& body) {
  Connection conn(port);
  if (!conn.open()) return -1;
  bool sawBytes = false;
  auto status = conn.roundTrip(buildRequest(port, method, path, body), sawBytes);
  return status ? *status : -1;
}

// Tries a connect every 5 ms and closes the first one that succeeds at once; the limit also covers
// the time the connects take.
bool waitForPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
// socket is then closed so that the caller's server can bind that port, though something else may
// take it first.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace tolvo::bench

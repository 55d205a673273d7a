// The listener's /thoughts endpoint: follows the slot's agent transcript (stream-json lines, often
// decorated with terminal escapes) and sends each transcript event, reduced to a small object with
// a `kind`, as one server-sent event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace tolvo::agent {

// "/tmp/claude-<slot>.log", the transcript a slot's session writes.
std::string thoughtsPath(const std::string& slot);

// The text without carriage returns and terminal escape sequences (CSI sequences including a
// private marker such as "\x1b[?25l", and two-byte escapes).
std::string stripANSI(std::string_view text);

// The reduced object of one transcript line as compact JSON ({"content":...,"kind":"assistant"},
// {"kind":"init","session_id":...}, ...), or "" when the line sends nothing.
std::string formatThoughtEvent(std::string_view line);

struct thoughtTimings {
  std::chrono::nanoseconds poll = std::chrono::milliseconds(50);  // new transcript data
  std::chrono::nanoseconds waiting = std::chrono::seconds(2);     // ": waiting for session"
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);  // ": "
};

// One viewer's stream over the transcript at `path`. Each step() waits at most one poll interval
// and writes what is due through `write`; false when the stream is over (the viewer went away, a
// write failed, or `stop` was requested). The file is closed when the tail goes away.
class thoughtTail {
 public:
  using Writer = std::function<bool(std::string_view)>;
  thoughtTail(std::string path, thoughtTimings timings);
  ~thoughtTail();
  thoughtTail(const thoughtTail&) = delete;
  thoughtTail& operator=(const thoughtTail&) = delete;

  bool step(const Writer& write, std::stop_token stop);
  // Closes the file; the stream is over.
  void close();

 private:
  bool sendLines(const Writer& write);

  std::string path_;
  thoughtTimings timings_;
  int fd_ = -1;
  std::string pending_;  // read text not yet ended by a newline
  std::chrono::steady_clock::time_point nextWaiting_{}, nextKeepAlive_{};
};

// Registers /thoughts: text/event-stream over the transcript at `path`, ending when the viewer
// goes away or `stop` (the server's stop token) is requested. `onEnd` (tests) runs once a stream
// has released its file.
void addThoughtsRoute(base::HttpServer& server, const std::string& path, std::stop_token stop,
                      thoughtTimings timings = {}, std::function<void()> onEnd = {});

}  // namespace tolvo::agent

// Diagnostic log lines prefixed with the local date and time, "2026/03/04 05:06:07 message".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tolvo::base {

// Each line reaches the output in one write and lines from concurrent threads never mix. A
// newline is added unless the message ends with one.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Logger(int fd);  // not owned
  explicit Logger(std::ostream& out);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces where the time stamps come from (tests use a fixed time).
  void setClock(Clock clock);

  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    std::string message;
    try {
      message = fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
      // Checked at compile time, so this is only a runtime width or running out of memory;
      // the raw format still says where it came from.
      const fmt::string_view raw = format;
      message.assign(raw.data(), raw.size());
    }
    print(message);
  }
  void print(std::string_view message);

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::ostream* out_ = nullptr;
  Clock clock_;
};

// The process-wide logger on standard error.
Logger& stdLogger();

}  // namespace tolvo::base

/*
 * Builds each log line from a local-time stamp, the message and a final newline. It sends the line
 * to the stream or to the descriptor while holding one mutex for the whole call, so lines never
 * interleave.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tolvo::base {

Logger::Logger(int fd) : fd_(fd) {}
Logger::Logger(std::ostream& out) : out_(&out) {}

void Logger::setClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Logger::print(std::string_view message) {
  std::lock_guard lock(mu_);
  // The clock is read under the lock because setClock replaces it under that same lock.
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (!line.ends_with('\n')) line += '\n';

  if (out_ != nullptr) {
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take only part of the line, so the loop resends the rest and retries when
    // interrupted.
    ssize_t w = ::write(fd_, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

Logger& stdLogger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace tolvo::base

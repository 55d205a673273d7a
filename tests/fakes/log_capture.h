// A Logger whose lines a test can read while other threads still write them.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/log.h"

namespace tolvo::testing {

class LogCapture {
 public:
  LogCapture() : stream_(&buf_), logger_(stream_) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  base::Logger& logger() { return logger_; }

  // Every complete line so far, with its date and time prefix.
  std::vector<std::string> rawLines() const { return buf_.lines(); }
  // The same without the "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& line : buf_.lines()) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }
  bool contains(const std::string& message) const {
    for (const auto& line : lines()) {
      if (line == message) return true;
    }
    return false;
  }
  // The first line that starts with `prefix`, or "".
  std::string find(const std::string& prefix) const {
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) return line;
    }
    return "";
  }
  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line == message ? 1 : 0;
    return n;
  }

 private:
  class Buffer final : public std::streambuf {
   public:
    std::vector<std::string> lines() const {
      std::lock_guard lock(mu_);
      std::vector<std::string> out;
      size_t start = 0;
      for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(text_.substr(start, nl - start));
      }
      return out;
    }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu_);
        text_ += static_cast<char>(c);
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<size_t>(n));
      return n;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };

  Buffer buf_;
  std::ostream stream_;
  base::Logger logger_;
};

}  // namespace tolvo::testing

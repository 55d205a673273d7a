// Errors as values. A failing operation returns std::expected<T, Error>; callers add context with
// wrap(), which prepends "context: " to the cause's text, so the final message reads like a chain
// ("registering with relay: relay returned HTTP 409: taken").
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tolvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // An errno value when the error came from the operating system (ENOENT, EACCES...), else 0.
  // Wrapping keeps it, so callers can still ask "was the file missing?".
  int code() const { return code_; }
  bool notFound() const { return code_ == ENOENT; }

 private:
  std::string message_;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error(std::move(message), code));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// "context: cause", keeping the cause's code.
inline Error wrap(std::string_view context, const Error& cause) {
  return Error(std::string(context) + ": " + cause.message(), cause.code());
}

inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
  return std::unexpected(wrap(context, cause));
}

// An error from errno: "<what>: <strerror text>", e.g. "open /x: no such file or directory".
Error osError(std::string_view what, int errnum);

}  // namespace tolvo

/*
 * Reads environment variables, $HOME, the host name and the current folder, returning OS failures
 * as errors that keep errno.
 */
#include "base/env.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tolvo::base {

std::string getEnv(const char* name) { return lookupEnv(name).value_or(""); }

std::optional<std::string> lookupEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home;
}

Result<std::string> hostName() {
  // The last byte is never handed to gethostname, so the name stays terminated even when it fills
  // the space given.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(osError("hostname", errno));
  return std::string(name);
}

Result<std::string> workingDir() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(osError("getwd", errno));
    // getcwd fails with ERANGE when the path is longer than the buffer; the buffer doubles from
    // PATH_MAX until it fits.
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace tolvo::base

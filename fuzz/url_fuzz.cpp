// parseURL: the parts of an accepted URL are consistent with each other.
#include <string>

#include "base/url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = tolvo::base::parseURL(tolvo::fuzz::text(data, size));
  if (!url) return 0;
  for (char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  const std::string port = url->port();
  for (char c : port) FUZZ_CHECK(c >= '0' && c <= '9');
  const std::string hostname = url->hostname();
  FUZZ_CHECK(url->host.find(hostname) != std::string::npos);
  FUZZ_CHECK(hostname.size() + port.size() <= url->host.size());
  return 0;
}

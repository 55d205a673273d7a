// tea's config.yml: the first line of the input is the host asked for, the rest the file. Nothing
// but YAML's own errors may be thrown inside, and none may escape.
#include <string>

#include "agent/credentials.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  const std::string_view input = fuzz::text(data, size);
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string host(input.substr(0, nl));
  const std::string_view yaml = input.substr(nl + 1);
  (void)agent::tokenFromTeaYAML(yaml, host);
  // The same file asked about a host no URL can name finds nothing.
  FUZZ_CHECK(agent::tokenFromTeaYAML(yaml, "no host/here") == "");
  return 0;
}

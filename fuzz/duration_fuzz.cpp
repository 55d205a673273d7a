// parseDuration: whatever it accepts prints in the shortest form and reads back the same.
#include <string>

#include "base/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo::base;
  auto d = parseDuration(tolvo::fuzz::text(data, size));
  if (!d) return 0;
  const std::string shown = formatDuration(*d);
  auto again = parseDuration(shown);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *d);
  FUZZ_CHECK(formatDuration(*again) == shown);
  return 0;
}

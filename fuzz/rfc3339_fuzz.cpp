// parseRFC3339: an accepted time prints (with and without fraction) and reads back as the same
// instant in the same offset.
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo::base;
  auto t = parseRFC3339(tolvo::fuzz::text(data, size));
  if (!t) return 0;
  FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999'999'999);
  // Offsets up to 24:60 are read (as Go reads them), but one past 24:59 prints as hour 25, which
  // no reader takes back: only printable offsets must round-trip.
  if (std::abs(t->offsetSeconds) >= 25 * 3600) return 0;
  const std::string shown = formatRFC3339Nano(*t);
  auto again = parseRFC3339(shown);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *t);
  FUZZ_CHECK(again->offsetSeconds == t->offsetSeconds);
  FUZZ_CHECK(formatRFC3339Nano(*again) == shown);
  auto whole = parseRFC3339(formatRFC3339(*t));
  FUZZ_CHECK(whole.has_value());
  FUZZ_CHECK(whole->unix == t->unix && whole->nanos == 0);
  return 0;
}

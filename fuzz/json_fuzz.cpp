// The JSON reader under every body we take in (/slot/free and /slot/opened-pr read the first
// value of theirs): it never throws, and what it accepts writes out as text that reads back as
// the same value. Values, not texts, are compared: "-0.0" writes as "-0", which reads back as the
// integer 0, equal but written "0".
#include <string>

#include "base/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  const auto text = fuzz::text(data, size);
  auto first = base::parseFirstJSON(text);
  auto whole = base::parseJSON(text);
  if (whole) {
    FUZZ_CHECK(first.has_value());
    FUZZ_CHECK(*first == *whole);
  }
  if (first) {
    for (const base::JsonStyle style : {base::JsonStyle{}, base::JsonStyle{.indent = 2, .escapeHTML = true}}) {
      const std::string written = base::toJSON(*first, style);
      auto again = base::parseJSON(written);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *first);
    }
  }
  auto ordered = base::parseOrderedJSON(text);
  FUZZ_CHECK(ordered.has_value() == whole.has_value());
  if (ordered) {
    const std::string written = base::toJSON(*ordered);
    auto again = base::parseOrderedJSON(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *ordered);
  }
  return 0;
}

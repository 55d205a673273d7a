// Transcript lines as /thoughts reads them: escapes stripped, then reduced to one event.
#include <string>

#include "agent/thoughts.h"
#include "base/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  const std::string_view line = fuzz::text(data, size);
  const std::string clean = agent::stripANSI(line);
  FUZZ_CHECK(clean.size() <= line.size());
  FUZZ_CHECK(clean.find('\r') == std::string::npos);
  FUZZ_CHECK(clean.find('\x1b') == std::string::npos);
  FUZZ_CHECK(agent::stripANSI(clean) == clean);

  for (const std::string_view candidate : {line, std::string_view(clean)}) {
    const std::string event = agent::formatThoughtEvent(candidate);
    if (event.empty()) continue;
    // An event goes out as one "data:" line, so it must not hold a line break.
    FUZZ_CHECK(event.find('\n') == std::string::npos && event.find('\r') == std::string::npos);
    auto json = base::parseJSON(event);
    FUZZ_CHECK(json.has_value());
    FUZZ_CHECK(json->is_object());
    auto kind = base::getString(*json, "kind");
    FUZZ_CHECK(kind.has_value() && !kind->empty());
  }
  return 0;
}

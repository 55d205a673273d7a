// The /broadcast body: an accepted body becomes one JSON object with an `event`, and sending the
// result through again gives the same value (not always the same text: -0.0 comes back as 0).
#include <string>

#include "agent/event.h"
#include "base/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  auto message = agent::broadcastMessage(fuzz::text(data, size));
  if (!message) return 0;
  auto json = base::parseJSON(*message);
  FUZZ_CHECK(json.has_value());
  FUZZ_CHECK(json->is_object());
  FUZZ_CHECK(json->contains("event"));
  auto again = agent::broadcastMessage(*message);
  FUZZ_CHECK(again.has_value());
  auto reread = base::parseJSON(*again);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *json);
  return 0;
}

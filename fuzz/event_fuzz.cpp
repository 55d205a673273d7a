// The wakeup event body as /wakeup and the slot listeners read it: an accepted body writes back
// out as a record that reads as the same event, also inside a queue entry.
#include <string>

#include "agent/event.h"
#include "base/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  auto event = agent::wakeupEvent::parse(fuzz::text(data, size));
  if (!event) return 0;
  const std::string written = base::toJSON(event->toJSON());
  auto again = agent::wakeupEvent::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *event);
  FUZZ_CHECK(base::toJSON(again->toJSON()) == written);

  const agent::queuedWork work{*event, "intent"};
  auto json = base::parseJSON(base::toJSON(work.toJSON()));
  FUZZ_CHECK(json.has_value());
  auto restored = agent::queuedWork::fromJSON(*json);
  FUZZ_CHECK(restored.has_value());
  FUZZ_CHECK(*restored == work);
  return 0;
}

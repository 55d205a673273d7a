// A homeserver's sync answer as the Matrix loop reads it: only JSON is ever accepted, reading is
// deterministic, and an answer that is not an object (only null is accepted) carries nothing.
#include <string>

#include "base/json.h"
#include "fuzz_check.h"
#include "matrix/sync/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  const std::string_view input = fuzz::text(data, size);
  auto answer = matrix::parseSyncResponse(input);
  if (!answer) return 0;
  auto json = base::parseJSON(input);
  FUZZ_CHECK(json.has_value());
  if (!json->is_object()) {
    FUZZ_CHECK(json->is_null() && answer->join.empty() && answer->invite.empty());
    return 0;
  }
  auto again = matrix::parseSyncResponse(input);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->next_batch == answer->next_batch && again->invite == answer->invite);
  FUZZ_CHECK(again->join.size() == answer->join.size());
  for (const auto& [room, events] : answer->join) {
    FUZZ_CHECK(again->join.contains(room) && again->join.at(room).size() == events.size());
  }
  return 0;
}

// A homeserver's sync answer as the Matrix loop reads it. Only JSON is ever accepted, and what is
// accepted is the answer's own data: every listed room and event comes from the text.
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
  const base::Json& root = *json;
  if (!root.is_object()) {
    FUZZ_CHECK(root.is_null() && answer->join.empty() && answer->invite.empty());
    return 0;
  }
  for (const auto& [room, events] : answer->join) {
    const base::Json& entry = root.at("rooms").at("join").at(room);
    if (!events.empty()) FUZZ_CHECK(entry.at("timeline").at("events").size() == events.size());
  }
  for (const std::string& room : answer->invite) FUZZ_CHECK(root.at("rooms").at("invite").contains(room));
  return 0;
}

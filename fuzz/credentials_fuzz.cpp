// The credentials file: an accepted file writes back (as saveSlotCredentials writes it) and reads
// as the same entries, extra keys included.
#include <string>

#include "agent/credentials.h"
#include "base/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  // Input that parseCredentials rejects ends the run without a check.
  auto all = agent::parseCredentials(fuzz::text(data, size));
  if (!all) return 0;
  base::OrderedJson out = base::OrderedJson::object();
  // Rebuilds the file the way the writer does: each entry encoded, indented by 2, with a trailing
  // newline.
  for (const auto& [name, creds] : *all) out[name] = agent::encodeSlotCredentials(creds);
  const std::string written = base::toJSON(out, {.indent = 2}) + "\n";
  auto again = agent::parseCredentials(written);
  FUZZ_CHECK(again.has_value());
  // Equal sizes together with every name being found mean the reread file holds exactly the same
  // set of names.
  FUZZ_CHECK(again->size() == all->size());
  for (const auto& [name, creds] : *all) {
    auto it = again->find(name);
    FUZZ_CHECK(it != again->end());
    const agent::slotCredentials& back = it->second;
    FUZZ_CHECK(back.ForgejoToken == creds.ForgejoToken);
    FUZZ_CHECK(back.ForgejoUsername == creds.ForgejoUsername);
    FUZZ_CHECK(back.MatrixToken == creds.MatrixToken);
    FUZZ_CHECK(back.MatrixMXID == creds.MatrixMXID);
    // Unknown keys kept in extra must survive the round trip as well.
    FUZZ_CHECK(back.extra == creds.extra);
  }
  return 0;
}

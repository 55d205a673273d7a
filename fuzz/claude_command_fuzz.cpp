// parseClaudeCommand and matrixRequest over comment and chat text.
#include <algorithm>
#include <cctype>
#include <string>

#include "dispatcher/dispatcher.h"
#include "fuzz_check.h"

namespace {

// Folds only ASCII A–Z, so "/CLAUDE" matches while other letters stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The same six characters std::isspace accepts in the C locale, without depending on the locale.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  const std::string_view text = fuzz::text(data, size);
  const auto cmd = dispatcher::parseClaudeCommand(text);
  // found must be true exactly when "/claude" appears anywhere, in any ASCII case.
  FUZZ_CHECK(cmd.found == (lower(text).find("/claude") != std::string::npos));
  if (!cmd.found) FUZZ_CHECK(cmd.intent.empty() && !cmd.stop);
  if (cmd.stop) FUZZ_CHECK(cmd.intent.empty());
  FUZZ_CHECK(cmd.intent.find('\n') == std::string::npos);
  if (!cmd.intent.empty()) {
    // A non-empty intent is trimmed at both ends and appears verbatim in the input.
    FUZZ_CHECK(!blank(cmd.intent.front()) && !blank(cmd.intent.back()));
    FUZZ_CHECK(text.find(cmd.intent) != std::string_view::npos);
  }

  // Fixed room and sender IDs; any accepted request must carry that room ID back and be marked as
  // coming from Matrix.
  const auto request = dispatcher::matrixRequest("!room:example.org", "@alice:example.org", text);
  if (request) {
    FUZZ_CHECK(request->Event == "matrix_message");
    FUZZ_CHECK(!request->Comment.empty());
    FUZZ_CHECK(request->MatrixSource && request->MatrixRoomID == "!room:example.org");
  }
  return 0;
}

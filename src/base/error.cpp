#include "base/error.h"

#include <cctype>
#include <cstring>

namespace tolvo {

Error osError(std::string_view what, int errnum) {
  // Lower-case the first letter so the text reads like the rest of our messages:
  // "open /x: no such file or directory".
  std::string text = std::strerror(errnum);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message(what);
  if (!message.empty()) message += ": ";
  return Error(message + text, errnum);
}

}  // namespace tolvo

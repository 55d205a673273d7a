// URLs: parsing into parts the way Go's net/url does, and the escaping rules peers expect.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvo::base {

struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // "mailto:x" keeps "x" here
  std::string userinfo;  // before "@", still escaped
  std::string host;      // host name or [v6], with ":port" when given
  std::string path;      // still escaped
  std::string rawQuery;
  std::string fragment;

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // "" when none
};

// Errors read `parse "<text>": <cause>`: a missing scheme before a leading ":", a colon in the
// first segment of a relative path, control characters, a bad port.
Result<URL> parseURL(std::string_view text);

// One path segment (RFC 3986): letters, digits, "-_.~" and ":@&=+$" stay, all else is %XX.
std::string pathEscape(std::string_view s);
// A query component as an HTML form encodes it: " " becomes "+", all but letters, digits and
// "-_.~" is %XX.
std::string queryEscape(std::string_view s);
// "k1=v1&k2=v2" from pairs in the order given (callers pass them sorted when order matters).
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tolvo::base

/*
 * Splits URL text into scheme, opaque part, userinfo, host, path, query and fragment, and escapes
 * path segments and query components. parseURL first rejects control bytes. It then cuts off the
 * fragment, the scheme and the query in that order, before reading an authority after "//". The
 * host and port checks use the URL's own port method. Both escapers share one routine, whose query
 * flag chooses form encoding.
 */
#include "base/url.h"

#include <cctype>

#include <fmt/core.h>

#include "base/text.h"

namespace tolvo::base {
namespace {

// Wraps the cause with the quoted input, as in `parse "::": missing protocol scheme`.
Error parseError(std::string_view text, std::string_view cause) {
  return Error(fmt::format("parse {}: {}", quote(text), cause));
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// ASCII letters, digits and "-_.~" stay as they are. Path mode also keeps ":@&=+$", and query mode
// turns a space into '+'. Every other byte becomes %XX: '/' (0x2F) gives hex[2] and hex[15], which
// is "%2F".
std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$')) keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string URL::hostname() const {
  // For a bracketed host the name is the text inside the brackets. With no closing bracket,
  // everything after '[' is returned.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  // When there is no colon, find gives npos and substr keeps the whole host.
  return host.substr(0, host.find(':'));
}

std::string URL::port() const {
  // The last colon is used, and a colon inside the brackets does not count, so "[::1]" has no port
  // while "[::1]:8443" gives "8443".
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return "";
  if (host.starts_with('[') && host.find(']') > colon) return "";
  return host.substr(colon + 1);
}

Result<URL> parseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::unexpected(parseError(text, "net/url: invalid control character in URL"));

  URL u;
  std::string_view rest = text;
  // The fragment is cut first, so a '?' or ':' after '#' never counts as a query or a scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // A scheme is letters (then letters, digits, "+-.") up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return std::unexpected(parseError(text, "missing protocol scheme"));
      u.scheme = rest.substr(0, i);
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
      break;
    }
    // A character that cannot be part of a scheme ends the search with no scheme. In
    // "git@host:owner/name" the '@' stops it, and the colon is then judged as part of a path.
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // With a scheme but no leading '/', the rest becomes opaque and no host or path is read, as in
  // "mailto:x".
  if (!u.scheme.empty() && !rest.starts_with('/')) {
    u.opaque = rest;
    return u;
  }
  if (u.scheme.empty()) {
    // A relative path whose first segment holds a colon would read as a scheme.
    auto colon = rest.find(':');
    // find('/') gives npos when there is no slash, so any colon in a relative path without a slash
    // is rejected.
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return std::unexpected(parseError(text, "first path segment in URL cannot contain colon"));
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // rfind makes the last '@' the separator, so userinfo may itself contain '@'.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    u.host = authority;
    for (char c : u.host)
      if (std::string_view(" <>\"{}|\\^`").find(c) != std::string_view::npos)
        return std::unexpected(parseError(text, fmt::format("invalid character {} in host name", quote(std::string(1, c)))));
    // An empty port from a trailing ':' passes, because it has no characters to fail the digit
    // check.
    std::string port = u.port();
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return std::unexpected(parseError(text, fmt::format("invalid port {} after host", quote(":" + port))));
  }
  u.path = rest;
  return u;
}

std::string pathEscape(std::string_view s) { return escape(s, false); }
std::string queryEscape(std::string_view s) { return escape(s, true); }

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    // Keys and values are escaped separately, so an '=' or '&' inside them cannot read as a
    // separator: "a&b" becomes "a%26b".
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

}  // namespace tolvo::base

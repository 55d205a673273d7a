/*
 * Provides text helpers: UTF-8 decoding, encoding and validation; quoting with escapes; duration
 * parsing and formatting; integer parsing with base prefixes and underscores; RFC 3339 and
 * strftime time formatting; trimming and splitting. Integer parsing runs in layers: parseUint does
 * the digit work, parseIntBase adds the sign and signed range, and the scan and parse entry points
 * choose base and token. Time values hold unix seconds, nanoseconds in [0, 1e9) and a zone offset
 * in seconds, and civilOf turns them into the calendar fields that every formatter shares. The
 * local offset is read again through tzset and localtime_r on each call.
 */
#include "base/text.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/core.h>

namespace tolvo::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes "\x" and then two lower-case hex digits, high nibble first, so 0xC3 becomes "\xc3".
void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Go's notion of a printable rune is "letter, mark, number, punctuation, symbol or ASCII space".
// We have no Unicode tables, so outside ASCII we take everything as printable except the
// classes that matter in practice: C1 controls, spaces other than ASCII's, format characters,
// line and paragraph separators, private use, noncharacters and the unassigned planes.
bool isPrint(char32_t r) {
  // In ASCII only 0x20 through 0x7E count, so tab and newline fall through to the short escapes in
  // appendEscapedRune.
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  // The mask test catches the last two code points of every plane, such as U+FFFE, U+FFFF, U+1FFFE
  // and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  if (r >= 0xD800 && r <= 0xF8FF) return false;    // surrogates, then private use
  if (r >= 0x40000 && r < 0xE0100) return false;  // planes 4-13 are empty, 14 starts with tags
  if (r > 0xE01EF) return false;                   // rest of plane 14; 15 and 16 are private use
  // The ranges must stay sorted and must not overlap, because the loop below stops at the first
  // range that lies above r.
  static constexpr std::array<std::pair<char32_t, char32_t>, 19> kNotPrint = {{
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
  }};
  // A rune below a range's low end sits in a gap between ranges and is printable. For example, r =
  // 0x0700 passes the ranges up to 0x06DD, then meets 0x070F with r < lo and returns true.
  for (const auto& [lo, hi] : kNotPrint) {
    if (r < lo) return true;
    if (r <= hi) return false;
  }
  return true;
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Only ASCII controls without a short escape, and DEL, reach this branch. For example, 0x1B
  // becomes "\x1b".
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r));
  }
}

// The time package quotes with its own, simpler rules: every byte of a non-ASCII or control
// character as \x.., no Unicode escapes. Its messages must read the same as Go's.
std::string quoteForTime(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // The test works on bytes, not runes, so a two-byte sequence C3 A9 comes out as "\xc3\xa9".
    if (c >= 0x80 || c < ' ') {
      appendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// ORs in 0x20, which maps ASCII capitals to lower case and leaves lower-case letters and digits
// alone. Other bytes may change, so callers only compare the result with letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// ---- strconv.ParseUint / ParseInt, step by step as Go does them ----

enum class NumError { kNone, kSyntax, kRange };

// On a range error, value holds the uint64 maximum, and parseIntBase relies on this.
struct UintResult {
  std::uint64_t value = 0;
  NumError error = NumError::kNone;
};

// Underscores may only sit between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The state machine walks the text after the sign: an underscore is valid only when the previous
  // state is '0', and the text must not end in '_'.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The base prefix counts as a digit, so "0x_1f" passes. A bare "_1" fails because the state
  // starts at '^'.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    // Hex letters count as digits only after an 0x prefix. In any other base a letter sets '!', so
    // an underscore after it fails.
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails, as in "1_". A doubled one fails earlier, as in "1__2", because
  // the second '_' sees the state '_'.
  return saw != '_';
}

// With base 0 the prefix picks the base: "0x1F" gives 16, "0b" gives 2, "0o" gives 8, and a bare
// leading "0" gives 8 with only the 0 dropped. "0" alone leaves nothing to read and gives 0. "0x"
// is too short for the hex branch, so 'x' is read as an octal digit and fails as syntax.
UintResult parseUint(std::string_view s, int base) {
  if (s.empty()) return {0, NumError::kSyntax};
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Any n at or above the cutoff overflows when it is multiplied by base. For base 10 the cutoff
  // is 1844674407370955162. Overflow from the added digit is caught by the wrap test below.
  const std::uint64_t cutoff = kMax / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    // Underscores are skipped only with base 0 and are judged afterwards against the whole
    // original text, prefix included. With an explicit base, '_' is a syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return {0, NumError::kSyntax};
    }
    if (d >= base) return {0, NumError::kSyntax};
    // Overflow returns at once, so the characters after it and the underscores are never checked.
    // "99999999999999999999x" is therefore a range error, not a syntax error.
    if (n >= cutoff) return {kMax, NumError::kRange};
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    if (n1 < n) return {kMax, NumError::kRange};
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return {0, NumError::kSyntax};
  return {n, NumError::kNone};
}

struct IntResult {
  std::int64_t value = 0;
  NumError error = NumError::kNone;
};

// Strips one sign, parses the magnitude as unsigned, then checks it against 2^63. A positive value
// may reach 2^63 - 1 and a negative one 2^63, so "-9223372036854775808" fits.
IntResult parseIntBase(std::string_view s, int base) {
  if (s.empty()) return {0, NumError::kSyntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const UintResult u = parseUint(s, base);
  if (u.error == NumError::kSyntax) return {0, NumError::kSyntax};
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // A range error from parseUint comes with the largest value, so it is caught here too.
  if (!neg && u.value >= kCutoff) return {0, NumError::kRange};
  if (neg && u.value > kCutoff) return {0, NumError::kRange};
  // Negating in unsigned arithmetic wraps, and the cast back gives the two's-complement value, so
  // a magnitude of 2^63 becomes INT64_MIN.
  return {static_cast<std::int64_t>(neg ? 0 - u.value : u.value), NumError::kNone};
}

// fmt's white-space set (Unicode White_Space); newlines are dealt with by the callers.
bool isScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// fmt's SkipSpace. Returns false when the scan must fail on a newline.
bool skipScanSpace(std::string_view s, std::size_t& i, bool newlineIsSpace) {
  // A "\r\n" pair is stepped over one byte at a time so that the '\n' is handled as a newline. A
  // lone '\r' is plain space. When newlines are not space, the function returns false with i left
  // on the '\n'. An invalid byte decodes to U+FFFD, which is not space, so the skip stops there.
  while (i < s.size()) {
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.rune == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (d.rune == '\n') {
      if (!newlineIsSpace) return false;
      ++i;
      continue;
    }
    if (!isScanSpace(d.rune)) break;
    i += static_cast<std::size_t>(d.width);
  }
  return true;
}

// ---- civil dates ----

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Rounds toward negative infinity: floorDiv(-1, 86400) is -1, where plain division gives 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls last and January and February belong to
  // the previous year. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and
  // 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
  int yearDay;  // 0-based
};

// Inverse of daysFromCivil, with seconds of the day handled separately and shifted by the zone
// offset.
Civil civilOf(const Time& t) {
  // Split before adding the offset so no sum can overflow.
  std::int64_t days = floorDiv(t.unix, 86400);
  // secs can go below zero or past a day once the offset is added, and the next two lines carry it
  // into days. For example, unix = 0 with offset -3600 gives days = -1 and secs = 82800, which is
  // 23:00 on 1969-12-31.
  std::int64_t secs = t.unix - days * 86400 + t.offsetSeconds;
  days += floorDiv(secs, 86400);
  secs -= floorDiv(secs, 86400) * 86400;

  // Shifts the epoch to 0000-03-01 and splits the count into 400-year eras of 146097 days each.
  // yoe ends up in [0, 399] after the leap-day corrections.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. Values 10 and 11 are January and February of the following
  // year, hence the + 1 on the year.
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // For days = 0 this gives 0 - 0 + 4 = 4, and for days = -1 it gives 3. floorDiv keeps the result
  // in 0 to 6 for dates before 1970.
  c.weekday = static_cast<int>(days - floorDiv(days + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
  c.yearDay = static_cast<int>(days - daysFromCivil(c.year, 1, 1));
  return c;
}

// 1900 is not a leap year, 2000 is.
bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be in 1 to 12, or the table index goes out of range. For example, daysIn(2, 2024)
  // is 29.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Go's appendInt: zero-padded to width, a minus sign in front of the padding.
void appendPadded(std::string& out, std::int64_t v, int width) {
  // Year -5 becomes "-0005". Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  if (v < 0) out += '-';
  const std::uint64_t magnitude =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  out += fmt::format("{:0{}}", magnitude, width);
}

std::string formatRFC3339With(const Time& t, bool nanos) {
  const Civil c = civilOf(t);
  std::string out;
  appendPadded(out, c.year, 4);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, c.second);
  if (nanos && t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    // Trailing zeros are cut, so 120000000 ns gives ".12". A zero nanos field writes no fraction
    // at all.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) return out + 'Z';
  // An offset of -5400 gives zone = -90 and writes "-01:30". Leftover seconds in the offset are
  // dropped.
  int zone = t.offsetSeconds / 60;  // whole minutes, truncated toward zero as Go does
  out += zone < 0 ? '-' : '+';
  zone = std::abs(zone);
  out += fmt::format("{:02}:{:02}", zone / 60, zone % 60);
  return out;
}

// Returns the offset in seconds east of UTC at that instant, or 0 when localtime_r fails.
std::int32_t localOffset(std::int64_t unix) {
  // Read TZ again each time: cheap when it is unchanged, and a changed TZ takes effect.
  ::tzset();
  const time_t tt = static_cast<time_t>(unix);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

// ---- UTF-8 ----

DecodedRune decodeRune(std::string_view s) {
  // Errors and empty input both give U+FFFD with width 1, so callers move on one byte. A real
  // U+FFFD in the text has width 3, which is how callers tell the two apart.
  constexpr DecodedRune kBad{0xFFFD, 1};
  if (s.empty()) return kBad;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // Continuation bytes and the lead bytes C0 and C1, which could only start overlong forms, are
  // rejected.
  if (b0 < 0xC2) return kBad;
  if (b0 < 0xE0) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    // After E0 the second byte must be at least A0 to rule out overlong forms, and after ED it
    // must be at most 9F so surrogates are refused.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    // After F0 the second byte must be at least 90 to rule out overlong forms. Lead bytes from F5
    // up fall to the final kBad.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return kBad;
}

// Surrogates and values past U+10FFFF are replaced by U+FFFD, so the output is always valid UTF-8.
// For example, 0xE9 becomes the bytes C3 A9.
void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// For a byte of 0x80 or more, a width of 1 can only mean invalid input.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.width == 1) return false;
    i += static_cast<std::size_t>(d.width);
  }
  return true;
}

// ---- quoting ----

std::string quote(std::string_view s) {
  // ASCII bytes go straight to the escaper. A non-ASCII byte that does not start a valid sequence
  // is written as \x on its own, so "a\xffb" quotes as "a\xffb" with the backslash kept.
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    DecodedRune d{c, 1};
    if (c >= 0x80) {
      d = decodeRune(s.substr(i));
      if (d.width == 1) {  // invalid UTF-8: the byte itself
        appendHexByte(out, c);
        ++i;
        continue;
      }
    }
    appendEscapedRune(out, d.rune);
    i += static_cast<std::size_t>(d.width);
  }
  out += '"';
  return out;
}

// ---- durations ----

Result<Duration> parseDuration(std::string_view s) {
  // Accepts an optional sign, then one or more groups of a number with an optional fraction, each
  // followed by a unit. "0" alone needs no unit. Magnitudes are held as unsigned values up to
  // 2^63, so "-9223372036854775808ns" parses, while a positive total is capped at 2^63 - 1 at the
  // end.
  const std::string_view orig = s;
  const auto invalid = [&] { return fail("time: invalid duration " + quoteForTime(orig)); };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Whole part: [0-9]*
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before the multiply, so v * 10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: (\.[0-9]*)? — extra digits past what fits only lose precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        // Once the fraction would pass the limit, later digits are read but ignored. scale counts
        // only the digits that were kept.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();  // ".s" or "-.s"

    // Unit: everything up to the next digit or dot.
    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return fail("time: missing unit in duration " + quoteForTime(orig));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = 1'000;
    else if (unitText == "ms") unit = 1'000'000;
    else if (unitText == "s") unit = 1'000'000'000;
    else if (unitText == "m") unit = 60'000'000'000;
    else if (unitText == "h") unit = 3'600'000'000'000;
    else {
      return fail("time: unknown unit " + quoteForTime(unitText) + " in duration " +
                  quoteForTime(orig));
    }
    // Checked before the multiply, for the same reason as the whole-part loop.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // "1.5h" gives f = 5 and scale = 10, so 5 * (3.6e12 / 10) = 1.8e12 ns is added.
    if (f > 0) {
      // A double is nanosecond-exact here: the fractional part is below one hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A total of exactly 2^63 wraps to INT64_MIN here, which is the only case the positive cap below
  // rejects.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

// Characters are written backwards from the end of buf, and w marks the first one used.
std::string formatDuration(Duration d) {
  // Built from the right, like Go: the longest is "-2562047h47m16.854775808s".
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const auto put = [&](char c) { buf[--w] = c; };
  const auto putInt = [&](std::uint64_t v) {
    if (v == 0) {
      put('0');
      return;
    }
    for (; v > 0; v /= 10) put(static_cast<char>('0' + v % 10));
  };
  // Writes v / 10^prec's fraction with trailing zeros (and then the dot) dropped.
  const auto putFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = v % 10;
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };

  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // The cast and unsigned negation give the magnitude even for INT64_MIN.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = 0 - u;

  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks: 1.2ms, 3µs, 5ns.
    put('s');
    int prec = 0;
    if (u < 1'000) {
      put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      // Because the buffer fills backwards, B5 is put before C2 so they read C2 B5 in the output.
      put('\xb5');  // U+00B5, the micro sign, as Go writes it
      put('\xc2');
    } else {
      prec = 6;
      put('m');
    }
    u = putFrac(u, prec);
    putInt(u);
  } else {
    put('s');
    // 3661 s gives no fraction and then "1s", "1m" and "1h", which reads as "1h1m1s".
    u = putFrac(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      putInt(u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days differ in length
        put('h');
        putInt(u);
      }
    }
  }
  if (neg) put('-');
  return std::string(buf.data() + w, buf.size() - w);
}

// ---- integers ----

std::optional<std::int64_t> scanInt(std::string_view s) {
  // Leading space may not include a newline. Only a sign and decimal digits are taken, and
  // anything after them is ignored, so "  -12abc" gives -12 and a bare "+" gives nothing.
  std::size_t i = 0;
  if (!skipScanSpace(s, i, /*newlineIsSpace=*/false) || i >= s.size()) return std::nullopt;
  const std::size_t start = i;
  if (s[i] == '+' || s[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == digits) return std::nullopt;
  const IntResult r = parseIntBase(s.substr(start, i - start), 10);
  if (r.error != NumError::kNone) return std::nullopt;
  return r.value;
}

// Newlines count as space here. The token is cut by the characters the prefix allows and then
// checked by parseIntBase with base 0. "0x1F" gives 31, "012" gives 10, "08" stops at '8' and
// gives 0, and "0x" gives nothing because the prefix has no digits.
std::optional<std::int64_t> scanPrefixedInt(std::string_view s) {
  std::size_t i = 0;
  skipScanSpace(s, i, /*newlineIsSpace=*/true);
  if (i >= s.size()) return std::nullopt;
  const std::size_t start = i;
  if (s[i] == '+' || s[i] == '-') ++i;

  // The scanner reads the prefix and then every character the base allows, underscores
  // included; the whole token is judged afterwards.
  std::string_view accepted = "0123456789_";
  bool haveDigits = false;
  if (i < s.size() && s[i] == '0') {
    ++i;
    haveDigits = true;
    accepted = "01234567_";
    if (i < s.size()) {
      switch (s[i]) {
        case 'b': case 'B': accepted = "01_"; ++i; break;
        case 'o': case 'O': ++i; break;
        case 'x': case 'X': accepted = "0123456789aAbBcCdDeEfF_"; ++i; break;
        default: break;
      }
    }
  }
  const auto accepts = [&](std::size_t k) {
    return k < s.size() && accepted.find(s[k]) != std::string_view::npos;
  };
  // Without a leading 0 the first character must be accepted. "_5" gets past this check but fails
  // the underscore check in parseUint.
  if (!haveDigits && !accepts(i)) return std::nullopt;
  while (accepts(i)) ++i;
  const IntResult r = parseIntBase(s.substr(start, i - start), 0);
  if (r.error != NumError::kNone) return std::nullopt;
  return r.value;
}

// Base 0, so prefixes and underscores are accepted. Both error messages quote the input with
// quote().
Result<std::int64_t> parseInt(std::string_view s) {
  const IntResult r = parseIntBase(s, 0);
  switch (r.error) {
    case NumError::kNone: return r.value;
    case NumError::kSyntax: return failf("strconv.ParseInt: parsing {}: invalid syntax", quote(s));
    case NumError::kRange: break;
  }
  return failf("strconv.ParseInt: parsing {}: value out of range", quote(s));
}

// ---- times ----

Time Time::now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

Time Time::fromUnix(std::int64_t unix, std::int32_t nanos) {
  Time t;
  // Normalizes nanos into [0, 1e9): fromUnix(10, -1) gives unix 9 and nanos 999999999.
  t.unix = unix + floorDiv(nanos, 1'000'000'000);
  t.nanos = static_cast<std::int32_t>(nanos - floorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  t.offsetSeconds = localOffset(t.unix);
  return t;
}

// Keeps the instant and only replaces the offset. since() reads only unix and nanos, so the offset
// never affects it.
Time Time::inLocal() const {
  Time t = *this;
  t.offsetSeconds = localOffset(unix);
  return t;
}

Time Time::inUTC() const {
  Time t = *this;
  t.offsetSeconds = 0;
  return t;
}

// The 128-bit difference cannot overflow, and the clamp then saturates it to the int64 range.
Duration Time::since(const Time& earlier) const {
  // Saturates at the ends of the range, as Go's Sub does.
  const __int128 d = (static_cast<__int128>(unix) - earlier.unix) * 1'000'000'000 +
                     (nanos - earlier.nanos);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return Duration(static_cast<std::int64_t>(std::clamp<__int128>(d, kMin, kMax)));
}

std::string formatRFC3339Nano(const Time& t) { return formatRFC3339With(t, true); }

std::string formatRFC3339(const Time& t) { return formatRFC3339With(t, false); }

Result<Time> parseRFC3339(std::string_view s) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::size_t p = 0;
  // Quotes the rest of the input from p, so the message shows where parsing stopped.
  const auto cannotParse = [&](std::string_view element) {
    return fail("parsing time " + quoteForTime(s) + " as " + quoteForTime(kLayout) +
                ": cannot parse " + quoteForTime(s.substr(std::min(p, s.size()))) + " as " +
                quoteForTime(element));
  };
  const auto outOfRange = [&](std::string_view what) {
    return fail("parsing time " + quoteForTime(s) + ": " + std::string(what) + " out of range");
  };
  // Exactly `width` digits at p, or -1.
  const auto digits = [&](std::size_t width) -> int {
    if (p + width > s.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      if (!isDigit(s[p + k])) return -1;
      v = v * 10 + (s[p + k] - '0');
    }
    p += width;
    return v;
  };
  const auto literal = [&](char c) {
    if (p >= s.size() || s[p] != c) return false;
    ++p;
    return true;
  };

  // Month and hour are range-checked as soon as they are read. The day check waits until the end
  // because it needs both month and year.
  const int year = digits(4);
  if (year < 0) return cannotParse("2006");
  if (!literal('-')) return cannotParse("-");
  const int month = digits(2);
  if (month < 0) return cannotParse("01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-')) return cannotParse("-");
  const int day = digits(2);
  if (day < 0) return cannotParse("02");
  if (!literal('T')) return cannotParse("T");
  // Go's layout reader takes the hour with one digit too ("T5:04:05").
  int hour = digits(2);
  // digits() moves p only on success, so after a failed two-digit read the single digit is tried
  // at the same place.
  if (hour < 0) hour = digits(1);
  if (hour < 0) return cannotParse("15");
  if (hour >= 24) return outOfRange("hour");
  if (!literal(':')) return cannotParse(":");
  const int minute = digits(2);
  if (minute < 0) return cannotParse("04");
  if (minute >= 60) return outOfRange("minute");
  if (!literal(':')) return cannotParse(":");
  const int second = digits(2);
  if (second < 0) return cannotParse("05");
  if (second >= 60) return outOfRange("second");

  // Fraction: a dot (or comma) and digits; past nine digits they are cut off.
  std::int32_t nanos = 0;
  // The separator must be followed by a digit. Otherwise it stays unread, and the zone step
  // reports it.
  if (p + 1 < s.size() && (s[p] == '.' || s[p] == ',') && isDigit(s[p + 1])) {
    ++p;
    int taken = 0;
    for (; p < s.size() && isDigit(s[p]); ++p) {
      if (taken < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++taken;
      }
    }
    // ".5" reads 5 and scales it up to 500000000 ns.
    for (; taken < 9; ++taken) nanos *= 10;
  }

  // Zone: Z, or ±hh:mm. Go takes RFC 3339's lower-case z only through this reader of ours.
  int offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else {
    if (p + 6 > s.size() || (s[p] != '+' && s[p] != '-') || s[p + 3] != ':' ||
        !isDigit(s[p + 1]) || !isDigit(s[p + 2]) || !isDigit(s[p + 4]) || !isDigit(s[p + 5])) {
      return cannotParse("Z07:00");
    }
    const int hh = (s[p + 1] - '0') * 10 + (s[p + 2] - '0');
    const int mm = (s[p + 4] - '0') * 10 + (s[p + 5] - '0');
    // These checks allow hour 24 and minute 60.
    if (hh > 24) return outOfRange("time zone offset hour");
    if (mm > 60) return outOfRange("time zone offset minute");
    // "+05:30" gives 19800, and a '-' sign makes it negative.
    offset = (hh * 60 + mm) * 60 * (s[p] == '-' ? -1 : 1);
    p += 6;
  }
  if (p != s.size()) {
    return fail("parsing time " + quoteForTime(s) + ": extra text: " + quoteForTime(s.substr(p)));
  }
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  Time t;
  // Subtracting the offset turns wall time into UTC: "1970-01-01T01:00:00+01:00" gives unix 0.
  t.unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

// A null or empty format gives "". Fields come from civilOf, so they follow t's own offset and not
// the process zone.
std::string formatTime(const Time& t, const char* strftimeFormat) {
  if (strftimeFormat == nullptr || *strftimeFormat == '\0') return "";
  const Civil c = civilOf(t);

  // %Y is written as Go writes years (at least four digits, so the zero time reads 0001) and %s
  // from our own seconds: glibc would derive it through mktime in the local zone.
  std::string format;
  for (const char* f = strftimeFormat; *f != '\0'; ++f) {
    // A trailing lone '%' is copied as it is. A "%%" pair is passed through whole, so its next
    // character is not taken as a directive.
    if (*f != '%' || f[1] == '\0') {
      format += *f;
      continue;
    }
    ++f;
    if (*f == 'Y') {
      appendPadded(format, c.year, 4);
    } else if (*f == 's') {
      format += std::to_string(t.unix);
    } else {
      format += '%';
      format += *f;
    }
  }

  // The zone name: the local one when the offset is local at that instant, else a numeric one.
  std::string zoneName = "UTC";
  struct tm local {};
  const time_t tt = static_cast<time_t>(t.unix);
  if (t.offsetSeconds != 0) {
    const int m = std::abs(t.offsetSeconds) / 60;
    zoneName = fmt::format("{}{:02}{:02}", t.offsetSeconds < 0 ? '-' : '+', m / 60, m % 60);
    ::tzset();
    if (::localtime_r(&tt, &local) != nullptr && local.tm_gmtoff == t.offsetSeconds &&
        local.tm_zone != nullptr) {
      zoneName = local.tm_zone;
    }
  }

  struct tm tm {};
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  // Clamped so that extreme years cannot overflow int.
  tm.tm_year = static_cast<int>(std::clamp<std::int64_t>(c.year - 1900, -kIntMax, kIntMax));
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.weekday;
  tm.tm_yday = c.yearDay;
  tm.tm_gmtoff = t.offsetSeconds;
  tm.tm_zone = zoneName.c_str();

  std::string out;
  // strftime returns 0 both when the buffer is too small and when the output is empty. Doubling
  // from 128 bytes up to 1 MiB tries 14 sizes before giving up with "".
  for (std::size_t size = 128; size <= (1u << 20); size *= 2) {
    out.resize(size);
    const std::size_t n = std::strftime(out.data(), size, format.c_str(), &tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  return "";  // the format yields nothing (such as a lone "%p" in some locales)
}

// ---- small helpers ----

std::string_view trimSpace(std::string_view s) {
  // Trims ASCII white space only. An all-blank input gives an empty view, and any other result
  // points into s.
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// With an empty separator the result has one part per UTF-8 sequence, and empty input gives no
// parts. Otherwise there is always at least one part: "" gives [""], and "a,b," split on "," gives
// ["a", "b", ""].
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {  // one part per UTF-8 sequence, a bad byte on its own
    for (std::size_t i = 0; i < s.size();) {
      const auto w = static_cast<std::size_t>(decodeRune(s.substr(i)).width);
      parts.emplace_back(s.substr(i, w));
      i += w;
    }
    return parts;
  }
  std::size_t start = 0;
  for (auto at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

}  // namespace tolvo::base
